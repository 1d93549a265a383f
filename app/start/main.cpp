/*
 * Hands the whole process over to run, which never returns.
 */
#include "app/start/run.h"

int main() { vorneth::run(); }
