#pragma once
// Whether the service could listen on an address and port, asked before anything running is
// stopped for it.
#include <string>

namespace kavro {

// The address a bind setting listens on: empty means every interface.
std::string BindIpOf(const std::string& bind);
// An IPv4 or IPv6 address as text.
bool IsIpAddress(const std::string& text);
// Why nothing could listen on ip:port now (in the UI language), or empty when it could.
std::string ListenFault(const std::string& ip, int port);
// Why server.bind cannot be used, naming the setting: it is not an IP address. Empty for an
// address, or for nothing (every interface).
std::string BindAddressFault(const std::string& bind);
// BindAddressFault, else ListenFault for the address the setting means.
std::string BindFault(const std::string& bind, int port);
// The three lines a port already taken is reported with: pointing at the tray and the
// Settings page, or, for a process without a window, at --port and server.port in config.json.
std::string PortInUseMessage(int port);
// Set once at start by a process without a window.
void SetHeadlessAdvice(bool headless);

}  // namespace kavro
