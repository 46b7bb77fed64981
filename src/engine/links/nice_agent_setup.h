// The set-up of an ICE link's agent that needs nothing of the link: its STUN and TURN servers,
// the local addresses it may gather on, and path-MTU probing on its sockets.
#pragma once

#include <nice/agent.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/descriptors.h"

namespace skiffen {

// Called with the text of a failure (after the link's name) and whether it clears the link's
// connecting flag; it throws.
using NiceSetupFailure = std::function<void(const std::string& text, bool clearConnecting)>;

// Gives the agent the STUN servers ("host[:port]"; each replaces the one before, so the agent
// keeps the last) and the TURN servers ("host:port") of `descriptor`. A text of another form,
// a port that is not a number in 1..65535 (a TURN server without one), an unresolvable host, a
// bad transport or a refused relay calls `fail` with a text naming the server.
void ConfigureNiceServers(NiceAgent* agent, guint stream, guint component,
                          const VlinkDescriptor& descriptor, const NiceSetupFailure& fail);
// Names the local addresses of the interfaces the service uses (core::NetworkPath's underlay:
// not a container bridge, a veth or another VPN's split tunnel) but the excluded ones to the
// agent, so that it gathers on those only. A tunnel's own address must not take part in ICE at
// all: a candidate on it, even one never sent to the peer, would send connectivity checks into
// the tunnel. While the underlay is not known, every address but the excluded ones. Without
// exclusions and underlay, or when the excluded are the only addresses, the agent keeps its
// default (every address).
void UseLocalAddressesExcept(NiceAgent* agent, const std::vector<std::string>& excluded);

// Calls `apply` (index, enable) for each of `count` sockets, and answers whether every one
// took the setting. Switching on is all or nothing: when one refuses, those that took it are
// switched off again. Switching off goes on past a refusal.
bool SwitchEverySocket(size_t count, bool enable, const std::function<bool(size_t, bool)>& apply);
// Path-MTU probing (don't fragment, the kernel's path MTU ignored) switched on or off on every
// socket of the component, all or none; refusals are logged with the link's `name`.
bool SetPathMtuProbing(NiceAgent* agent, guint stream, guint component, bool enable,
                       const std::string& name);

}  // namespace skiffen
