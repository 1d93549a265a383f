/*
 * Hands control to run() and exits with zero after it returns.
 */
#include "app/lib.h"

int main() { vorneth::run(); }
