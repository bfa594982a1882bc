// The two routing questions the underlay probes ask, answered by the kernel
// over a netlink socket instead of by starting `ip`: the watcher asks them
// every two seconds and the window's statistics on every poll, and a
// program start costs more than everything else in such an answer.
//
// The answers are text in the shape `ip -4` prints, reduced to the words
// the probes read ("blackhole", "via", "dev", "src"), so one parser serves
// both this and a scripted `ip` in tests.
#pragma once

#include <optional>
#include <string>

// `ip -4 route show default`: the main table's IPv4 default routes, one
// line each, in the kernel's order. Nothing when the kernel cannot be asked.
std::optional<std::string> kernel_default_routes();

// `ip -4 route get ADDRESS`: the route the kernel would use, one line; an
// empty text when the kernel refuses (no route, a blackhole); nothing when
// the address is not IPv4 text or the kernel cannot be asked.
std::optional<std::string> kernel_route_get(const std::string& address);
