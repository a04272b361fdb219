#pragma once
// The application and window configuration the host starts with.
#include <optional>
#include <string>
#include <string_view>

namespace dropwave::host {

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
};

// "MAJOR.MINOR.PATCH" with no leading zeros; pre-release and build parts are not used here.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct AppConfig {
  static constexpr std::string_view product_name = "Kestrovane Dropwave";
  static constexpr std::string_view version = "1.0.0";
  static constexpr std::string_view identifier = "com.Kestrovane-Dropwave.app";
  static constexpr std::string_view description = "Kestrovane Dropwave P2P File Sharing and Chating App";
};

struct WindowConfig {
  static constexpr std::string_view label = "main";
  static constexpr std::string_view title = "Kestrovane Dropwave";
  static constexpr int inner_width = 900;
  static constexpr int inner_height = 750;
};

// The page origin the host serves the asset table under: the one place it is written. The
// embedded LAN server is handed it too, and the page reads it back from its own location.
inline constexpr std::string_view kPageScheme = "dropwave";
inline constexpr std::string_view kPageHost = "app";

// "dropwave://app", as a browser writes an Origin header.
std::string page_origin();

}  // namespace dropwave::host
