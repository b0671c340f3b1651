#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "j2534.hpp"
#include "registry.hpp"

namespace zorvik {

// Stores the wording of a failed request in the last-error text and returns its status.
Status status_of(const RequestError& error);

// Handle lookups for the bodies; a failure has its text stored already.
std::expected<DeviceEntry, Status> lookup_device(std::uint32_t device_id);
std::expected<ChannelRoute, Status> lookup_channel(std::uint32_t channel_id);

// Runs on a successful answer at its place in the stream (Device::OnAnswer), with the receive
// state of the request's device channel.
using OnChannelAnswer = std::function<void(ChannelState&, const Reply&)>;

// Words a failed request in place of status_of, storing its text, when the body knows better
// what this failure means; nothing leaves it to status_of.
using WordFailure = std::function<std::optional<Status>(const RequestError&)>;

// One request on a channel's device channel, under the device lock for that request only.
std::expected<std::vector<std::uint8_t>, Status> channel_request(std::uint32_t channel_id, std::uint8_t command,
                                                                 std::span<const std::uint8_t> payload,
                                                                 std::uint32_t timeout_ms,
                                                                 const OnChannelAnswer& on_answer = {},
                                                                 const WordFailure& word = {});
// channel_request with 1000 ms, the reply dropped.
Status channel_command(std::uint32_t channel_id, std::uint8_t command, std::span<const std::uint8_t> payload,
                       const OnChannelAnswer& on_answer = {});

// " - <wording>" of the channel's newest bus fault when it came after the channel's last
// received message, else empty. The caller holds the device lock.
std::string fault_suffix(const Device& device, std::uint8_t device_channel);

}  // namespace zorvik
