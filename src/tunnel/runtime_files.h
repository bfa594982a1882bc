// The texts the bring-up writes into the per-user state directory: the
// userspace engine's configuration (uapi.txt), the `wg setconf` file
// (wg.conf) and a note for a person reading the directory (tesmora.conf).
#pragma once

#include "core/result.h"
#include "session/tunnel_config.h"

#include <string>
#include <string_view>
#include <vector>

struct RuntimeFileTexts {
    std::string uapi;
    std::string wg_conf;
    std::string tesmora_conf;
};

// For a request that passed validation. `endpoint` is where WireGuard
// sends (the stealth transport's local end with stealth on); `address` the
// completed tunnel address. Fails only on a key that does not decode.
Result<RuntimeFileTexts> runtime_file_texts(const WgTunnelConfig& config, std::string_view endpoint,
                                            std::string_view address);

// The ranges as the files carry them: trimmed, prefixes in plain decimal,
// empty entries left out; both default routes when the list is empty.
std::vector<std::string> tunnel_ranges(const std::vector<std::string>& allowed_ips);
