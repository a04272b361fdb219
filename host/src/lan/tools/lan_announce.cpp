// lan-announce NAME [ADDRESS] [PORT]: registers NAME as sharing does and
// prints what the responder reports; on end of input or SIGTERM/SIGINT it
// withdraws (goodbyes) and exits. Used by the interop tests and the bench.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "lan/local_ip.hpp"
#include "lan/responder.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  using namespace dropwave::lan;
  if (argc < 2) {
    std::cerr << "usage: lan-announce NAME [ADDRESS] [PORT]\n";
    return 2;
  }
  const std::string name = argv[1];
  const std::string address = argc > 2 ? argv[2] : get_local_ip();
  const auto port = static_cast<std::uint16_t>(argc > 3 ? std::stoi(argv[3]) : kServicePort);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  std::string error;
  auto responder = Responder::create(error, [](const RegistrationEvent& e) {
    const char* kind = e.kind == RegistrationEvent::Kind::announced ? "announced"
                       : e.kind == RegistrationEvent::Kind::renamed ? "renamed"
                                                                    : "refused";
    std::printf("%s\t%s\t%s\t%s\n", kind, e.instance_name.c_str(), e.host_name.c_str(), e.detail.c_str());
    std::fflush(stdout);
  });
  if (!responder) {
    std::cerr << "Failed to create daemon: " << error << "\n";
    return 1;
  }
  const auto description = make_service_description(name, address, port);
  if (auto why = validate_description(description); !why.empty()) {
    std::cerr << "valid service info: " << why << "\n";
    return 1;
  }
  if (auto why = responder->register_service(description); !why.empty()) {
    std::cerr << "Failed to register: " << why << "\n";
    return 1;
  }
  // Standard input closing (the parent went away) ends us as a signal does.
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line))
      if (line == "withdraw") break;
    stop_requested = 1;
  }).detach();
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  responder->withdraw_all();
  std::printf("withdrawn\n");
  std::fflush(stdout);
  std::_Exit(0);  // the stdin reader may still be blocked
}
