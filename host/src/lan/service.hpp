// The DNS-SD service description that sharing registers, its checks, and
// an instance as a browser finds it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dropwave::lan {

struct ServiceDescription {
  std::string service_type;   // "_x._tcp.local."
  std::string instance_name;  // any UTF-8, dots included
  std::string full_name;      // instance_name + "." + service_type
  std::string host_name;      // "host.local."
  std::string address;        // comma-separated IPv4 addresses
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
  std::uint32_t host_ttl = 120;    // SRV and A
  std::uint32_t other_ttl = 4500;  // PTR and TXT
};

// An instance a browser has resolved.
struct FoundService {
  std::string instance;  // instance label
  std::string name;      // TXT "name", or the instance label without one
  std::string host;      // IPv4 of the host's A record
  std::uint16_t port = 0;

  bool operator==(const FoundService&) const = default;
};

inline constexpr char kServiceType[] = "_Kestrovane-Dropwave-p2p._tcp.local.";
inline constexpr std::uint16_t kServicePort = 3004;

// Host name: the name with every 0x20 byte turned into '-', then ".local.".
ServiceDescription make_service_description(const std::string& name, const std::string& address,
                                            std::uint16_t port = kServicePort);

// "" when the address text is a comma-separated list of IPv4 addresses and
// every TXT key is non-empty printable ASCII without '='; else the reason.
std::string validate_description(const ServiceDescription& description);

// The checks a registration gets before it is queued: the full name ends in
// "._tcp.local." or "._udp.local." and is the instance name followed by the
// type, and the service label has the DNS-SD form (leading '_', no "--", no
// '-' at either end, at least one letter). Labels longer than 15 bytes pass.
std::string check_registration(const ServiceDescription& description);

// Parses "a.b.c.d[,a.b.c.d...]" strictly (no leading zeros, no blanks).
bool parse_ipv4_list(const std::string& text, std::vector<std::uint32_t>& out);

}  // namespace dropwave::lan
