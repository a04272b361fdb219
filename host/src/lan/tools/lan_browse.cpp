// lan-browse [TYPE]: prints "found\tINSTANCE\tNAME\tHOST\tPORT" and
// "lost\t..." lines until end of input or SIGTERM/SIGINT.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "lan/browser.hpp"
#include "lan/service.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }
std::mutex out_mutex;

void print(const char* what, const dropwave::lan::FoundService& s) {
  // Held over both the print and the flush, so a whole line is out before another call can start
  // its own.
  std::lock_guard lock(out_mutex);
  std::printf("%s\t%s\t%s\t%s\t%u\n", what, s.instance.c_str(), s.name.c_str(), s.host.c_str(), unsigned{s.port});
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  using namespace dropwave::lan;
  const std::string type = argc > 1 ? argv[1] : kServiceType;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::string error;
  // Both callbacks go through print; error is read only when no browser comes back.
  auto browser = Browser::create(
      type, [](const FoundService& s) { print("found", s); }, [](const FoundService& s) { print("lost", s); }, error);
  if (!browser) {
    std::cerr << "cannot browse: " << error << "\n";
    return 1;
  }
  std::printf("browsing\t%s\n", type.c_str());
  std::fflush(stdout);
  std::thread([] {
    std::string line;
    // Input lines are discarded; only the end of input matters, and it sets the same flag as a
    // signal.
    while (std::getline(std::cin, line)) {}
    stop_requested = 1;
  }).detach();
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Destroyed explicitly, because _Exit runs no destructors.
  browser.reset();
  std::_Exit(0);  // the stdin reader may still be blocked
}
