#pragma once
// Links the person clicks in the page's chat, handed to the desktop's browser: only http and
// https URLs with a host, and only as "open_link" names them.
#include "main/command_registry.hpp"

#include <QUrl>

#include <functional>
#include <optional>
#include <string_view>

namespace dropwave::host {

// The URL `text` names when it is an absolute http or https URL with a host, written without
// blanks or control characters and at most 8192 bytes long; nothing otherwise.
std::optional<QUrl> web_link(std::string_view text);

// Hands a URL to the desktop's browser; false when no program took it.
using LinkOpener = std::function<bool(const QUrl&)>;

// "open_link"; `open` stands in for the desktop's browser in tests.
void add_link_commands(CommandRegistry& registry, LinkOpener open = {});

}  // namespace dropwave::host
