// platform/hosts/smtp_host/smtp_host_listener.h - the milter's listening socket: replies sent at once
//
// libmilter answers a message the sinks changed with several commands in a row (the
// body in chunks, header changes, then the reply), and the MTA answers none of them. On
// TCP, Nagle's algorithm holds each small command back until the one before it is
// acknowledged, and the MTA acknowledges late (delayed ACK): some 40 ms a message. The
// listening socket libmilter opens is found among the descriptors that were not open
// before it was opened, and gets TCP_NODELAY, which the sessions it accepts inherit.
// A Unix-socket listener is left alone (it has no Nagle).
// Failures: none reported; a socket that refuses the option keeps working as it was.
#pragma once

#include <set>

namespace platform::hosts::smtp {

// The descriptors this process holds now.
std::set<int> openDescriptors();

// Sets TCP_NODELAY on every listening TCP socket not in `before`; how many got it.
int sendListenersAtOnce(const std::set<int>& before);

} // namespace platform::hosts::smtp
