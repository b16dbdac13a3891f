#pragma once

namespace kavro {

// True when something accepts a TCP connection on 127.0.0.1:port within the time-out;
// the connection is closed at once.
bool PortAnswers(int port, int timeoutMs);

}  // namespace kavro
