"""Browses for the LAN server's mDNS service as a companion device would.

Writes what it resolved as JSON to the report file once the service is found, then waits for the
service to be withdrawn and writes "removed" to the removal file.
Usage: zeroconf_watch.py REPORT REMOVAL
"""
import json
import os
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_vorneth._tcp.local."
WAIT_SECONDS = 30


def txt_strings(raw):
    """The TXT record's strings in wire order."""
    strings, at = [], 0
    while at < len(raw):
        length = raw[at]
        strings.append(raw[at + 1 : at + 1 + length].decode("utf-8"))
        at += 1 + length
    return strings


def main():
    report_path, removal_path = sys.argv[1], sys.argv[2]
    zeroconf = Zeroconf(ip_version=IPVersion.V4Only)
    found, removed, names = threading.Event(), threading.Event(), []

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            names.append(name)
            found.set()
        elif state_change is ServiceStateChange.Removed:
            removed.set()

    ServiceBrowser(zeroconf, SERVICE_TYPE, handlers=[on_change])
    try:
        if not found.wait(WAIT_SECONDS):
            print("service not found", file=sys.stderr)
            return 2
        info = zeroconf.get_service_info(SERVICE_TYPE, names[0], timeout=WAIT_SECONDS * 1000)
        if info is None:
            print("service not resolved", file=sys.stderr)
            return 3
        report = {
            "name": info.name,
            "server": info.server,
            "port": info.port,
            "txt": txt_strings(info.text),
            "addresses": info.parsed_addresses(),
        }
        with open(report_path + ".part", "w") as out:
            json.dump(report, out)
        # Renamed whole, so the test never reads half a report.
        os.replace(report_path + ".part", report_path)
        if not removed.wait(WAIT_SECONDS):
            print("service not withdrawn", file=sys.stderr)
            return 4
        with open(removal_path, "w") as out:
            out.write("removed")
        return 0
    finally:
        zeroconf.close()


if __name__ == "__main__":
    sys.exit(main())
