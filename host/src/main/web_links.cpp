/*
 * Checks a link's text and hands it to an opener, by default the desktop's. The "open_link"
 * command passes its "url" argument through web_link, and the opener sees only the parsed QUrl
 * that comes back. Refused text and an opener that reports false give the page different errors.
 */
#include "main/web_links.hpp"

#include <QDesktopServices>

#include <algorithm>
#include <cctype>

namespace dropwave::host {

namespace {

constexpr std::size_t kMaxLinkBytes = 8192;

bool starts_with_scheme(std::string_view text, std::string_view scheme) {
  return text.size() > scheme.size() && std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::optional<QUrl> web_link(std::string_view text) {
  if (text.empty() || text.size() > kMaxLinkBytes) return std::nullopt;
  // A blank or a control character would reach the browser's command line split or unseen.
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
  if (!plain || !(starts_with_scheme(text, "http://") || starts_with_scheme(text, "https://"))) return std::nullopt;
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) return std::nullopt;
  return url;
}

void add_link_commands(CommandRegistry& r, LinkOpener open) {
  if (!open) open = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  r.add({"open_link", {ArgRule::string("url")}, [open](const Call& call) {
           const std::string text = call.string("url");
           const auto url = web_link(text);
           if (!url) return call.refuse_value("url", "an http or https URL");
           if (!open(*url)) return CommandResult::error("no program could open `" + text + "`");
           return CommandResult::result(nullptr);
         }});
}

}  // namespace dropwave::host
