/*
 * Builds a service description from a name, an address list and a port, and checks one in two
 * independent steps. validate_description covers the address text and the TXT keys,
 * check_registration the names and the form of the service label. Neither calls the other, so a
 * caller that needs both results must call both. Each stops at the first problem it meets.
 */
#include "lan/service.hpp"

#include "lan/dns_message.hpp"

namespace dropwave::lan {
namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool parse_ipv4(const std::string& text, std::uint32_t& out) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    unsigned part = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) part = part * 10 + (text[i++] - '0');
    const std::size_t digits = i - start;
    // At most three digits are read, so part cannot pass 999 before this check. "0" is accepted,
    // "00" and "01" are not.
    if (digits == 0 || part > 255 || (digits > 1 && text[start] == '0')) return false;
    value = value << 8 | part;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  out = value;
  return true;
}

}  // namespace

ServiceDescription make_service_description(const std::string& name, const std::string& address, std::uint16_t port) {
  ServiceDescription d;
  d.service_type = kServiceType;
  d.instance_name = name;
  d.full_name = name + "." + d.service_type;
  d.host_name = name;
  for (char& c : d.host_name)
    if (c == ' ') c = '-';
  d.host_name += ".local.";
  d.address = address;
  d.port = port;
  d.txt = {{"name", name}};
  return d;
}

// On failure out keeps the addresses read before the bad one. An empty text or a trailing comma
// fails, because the empty piece has no digits.
bool parse_ipv4_list(const std::string& text, std::vector<std::uint32_t>& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::uint32_t a = 0;
    if (!parse_ipv4(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), a))
      return false;
    out.push_back(a);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

std::string validate_description(const ServiceDescription& d) {
  std::vector<std::uint32_t> addresses;
  if (!parse_ipv4_list(d.address, addresses)) return "address is not a comma-separated list of IPv4 addresses";
  for (const auto& [key, value] : d.txt) {
    if (key.empty()) return "TXT key is empty";
    // A byte of 0x80 or more fails whether char is signed or not: a negative value is below 0x20,
    // a positive one above 0x7E.
    for (char c : key)
      if (c < 0x20 || c > 0x7E || c == '=') return "TXT key is not plain ASCII without '='";
  }
  return "";
}

std::string check_registration(const ServiceDescription& d) {
  if (!ends_with(d.full_name, "._tcp.local.") && !ends_with(d.full_name, "._udp.local."))
    return "full service name does not end in ._tcp.local. or ._udp.local.";
  if (d.full_name != d.instance_name + "." + d.service_type)
    return "full service name is not the instance name followed by the service type";
  const dns::Name type = dns::name_from_text(d.service_type);
  if (type.size() != 3) return "service type is not _service._proto.local.";
  const std::string& label = type[0];
  // The length test leaves body at least one character, which front() and back() below need.
  if (label.size() < 2 || label[0] != '_') return "service label does not begin with '_'";
  const std::string body = label.substr(1);
  if (body.find("--") != std::string::npos) return "service label contains \"--\"";
  if (body.front() == '-' || body.back() == '-') return "service label begins or ends with '-'";
  bool letter = false;
  for (char c : body) letter = letter || is_letter(c);
  if (!letter) return "service label holds no letter";
  if (body.size() > dns::kMaxLabel - 1) return "service label is longer than a DNS label";
  return "";
}

}  // namespace dropwave::lan
