#include "main/dispatcher.hpp"

#include "main/json_text.hpp"

#include <boost/json/parse.hpp>

#include <optional>

namespace dropwave::host {

namespace {

std::string argument_error(std::string_view key, std::string_view command, const std::string& detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + detail;
}

// Reads a required string argument, or gives the argument error text.
std::optional<std::string> read_string(const boost::json::value& args, std::string_view command,
                                       std::string_view key, std::string& error) {
    const boost::json::object* obj = args.if_object();
    const boost::json::value* member = obj ? obj->if_contains(key) : nullptr;
    if (!member) {
        error = argument_error(key, command,
                               "command " + std::string(command) + " missing required key " + std::string(key));
        return std::nullopt;
    }
    if (!member->is_string()) {
        error = argument_error(key, command,
                               "invalid type: " + describe_json_value(*member) + ", expected a string");
        return std::nullopt;
    }
    return std::string(member->get_string());
}

}  // namespace

CommandResult dispatch(std::string_view command, const boost::json::value& args, const CommandBodies& bodies,
                       const Reply& reply) {
    if (command == "get_local_ip") {
        return CommandResult::result(boost::json::value(bodies.get_local_ip ? bodies.get_local_ip() : "127.0.0.1"));
    }
    if (command == "stop_lan_services") {
        if (bodies.stop_lan_services) bodies.stop_lan_services();
        return CommandResult::result(nullptr);
    }
    if (command == "start_lan_broadcast") {
        std::string error;
        auto name = read_string(args, command, "name", error);
        if (!name) return CommandResult::error(std::move(error));
        if (bodies.start_lan_broadcast) bodies.start_lan_broadcast(*name);
        return CommandResult::result(nullptr);
    }
    if (command == "start-lan-broadcast" && bodies.share_device && reply) {
        bodies.share_device(reply);
        return CommandResult::answered_later();
    }
    if (command == "start-lan-discovery" && bodies.start_discovery) {
        return CommandResult::result(bodies.start_discovery());
    }
    if ((command == "open_download" && bodies.open_download) ||
        (command == "show_download_in_folder" && bodies.show_download)) {
        std::string error;
        auto path = read_string(args, command, "path", error);
        if (!path) return CommandResult::error(std::move(error));
        auto failure = command == "open_download" ? bodies.open_download(*path) : bodies.show_download(*path);
        return failure ? CommandResult::error(std::move(*failure)) : CommandResult::result(nullptr);
    }
    if (command == "set_close_guard" && bodies.set_close_guard) {
        std::string error;
        auto reason = read_string(args, command, "reason", error);
        if (!reason) return CommandResult::error(std::move(error));
        bodies.set_close_guard(*reason);
        return CommandResult::result(nullptr);
    }
    if (command == "close_window" && bodies.close_window) {
        bodies.close_window();
        return CommandResult::result(nullptr);
    }
    return CommandResult::error("command " + std::string(command) + " not found");
}

CommandResult dispatch_json(std::string_view command, std::string_view args_json, const CommandBodies& bodies,
                            const Reply& reply) {
    boost::system::error_code ec;
    boost::json::value args = boost::json::parse(args_json, ec);
    if (ec) args = boost::json::object();
    return dispatch(command, args, bodies, reply);
}

}  // namespace dropwave::host
