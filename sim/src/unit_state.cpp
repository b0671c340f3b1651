/*
 * Draws the unit's replacement secrets from a seeded generator and packs the network credentials
 * into their fixed-width field.
 */
#include "unit_state.hpp"

#include <algorithm>

namespace zorvik::sim {

std::uint32_t SecretSource::passkey() {
    std::uniform_int_distribution<std::uint32_t> dist(0, 999999);
    // Redraws until the value differs from the factory passkey.
    for (;;) {
        const std::uint32_t v = dist(rng_);
        if (v != FACTORY_PASSKEY) return v;
    }
}

std::string SecretSource::passphrase() {
    static constexpr char ALPHABET[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    // The upper bound leaves out the string literal's terminating NUL.
    std::uniform_int_distribution<std::size_t> dist(0, sizeof(ALPHABET) - 2);
    std::string out;
    for (int i = 0; i < 16; ++i) out.push_back(ALPHABET[dist(rng_)]);
    return out;
}

std::vector<std::uint8_t> credentials_bytes(const UnitState& unit) {
    // The zero-filled buffer gives the NUL padding; a longer ssid or passphrase is cut at 32 or 64
    // bytes.
    std::vector<std::uint8_t> out(96, 0);
    std::copy_n(unit.ssid.begin(), std::min<std::size_t>(unit.ssid.size(), 32), out.begin());
    std::copy_n(unit.passphrase.begin(), std::min<std::size_t>(unit.passphrase.size(), 64),
                out.begin() + 32);
    return out;
}

}  // namespace zorvik::sim
