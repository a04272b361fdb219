#!/usr/bin/env python3
"""python-zeroconf as an independent mDNS peer for the interop tests, run inside
the test's network namespace. Prints one JSON object a line.

  zeroconf-peer.py resolve TYPE IFACE_ADDR
      browses TYPE and prints each instance once resolved
  zeroconf-peer.py announce TYPE INSTANCE HOST PORT ADDR
      registers one instance until stdin closes, then unregisters (goodbyes)

TYPE ends with a dot. python-zeroconf holds registrations to the 15-byte
service label of RFC 6763 section 7.2; our label is longer, so the check is
relaxed here as it is for browsing.
"""
import json
import socket
import sys

import zeroconf._core as zc_core
import zeroconf._services.info as zc_info
from zeroconf import ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf
from zeroconf._utils import name as zc_name


def relaxed(type_, *, strict=True):  # pylint: disable=unused-argument
    return zc_name.service_type_name(type_, strict=False)


zc_core.service_type_name = relaxed
zc_info.service_type_name = relaxed


def out(obj):
    sys.stdout.write(json.dumps(obj) + '\n')
    sys.stdout.flush()


def main(argv):
    mode, type_ = argv[0], argv[1]
    if mode == 'resolve':
        zc = Zeroconf(interfaces=[argv[2]])

        def on_change(zeroconf, service_type, name, state_change):
            if state_change is not ServiceStateChange.Added:
                return
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            if not info:
                out({'unresolved': name})
                return
            out({'name': info.name, 'server': info.server, 'port': info.port,
                 'addresses': info.parsed_addresses(),
                 'properties': {k.decode(): (v.decode() if v is not None else None)
                                for k, v in info.properties.items()},
                 'hostTtl': info.host_ttl, 'otherTtl': info.other_ttl})

        ServiceBrowser(zc, type_, handlers=[on_change])
        out({'browsing': type_})
        sys.stdin.read()
        zc.close()
    elif mode == 'announce':
        instance, host, port, addr = argv[2:6]
        zc = Zeroconf(interfaces=[addr])
        info = ServiceInfo(type_, f'{instance}.{type_}', addresses=[socket.inet_aton(addr)], port=int(port),
                           properties={'name': instance}, server=host)
        zc.register_service(info)
        out({'ready': info.name})
        sys.stdin.read()
        zc.unregister_service(info)
        zc.close()
        out({'unregistered': info.name})
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv[1:])
