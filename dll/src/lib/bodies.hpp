#pragma once

// The bodies of the exports, each run under run_guarded by its export.

#include <cstdint>

#include "j2534.hpp"

namespace zorvik {

Status open_device(const void* name, std::uint32_t* device_id);
Status close_device(std::uint32_t device_id);
// The host frees the library without closing its devices: their links are closed, nothing is
// sent and nothing waited for (called by DllMain only).
void release_at_unload() noexcept;
Status connect_channel(std::uint32_t device_id, std::uint32_t protocol_id, std::uint32_t flags,
                       std::uint32_t baud_rate, std::uint32_t* channel_id);
Status disconnect_channel(std::uint32_t channel_id);
Status read_msgs(std::uint32_t channel_id, PASSTHRU_MSG* msgs, std::uint32_t* num_msgs, std::uint32_t timeout);
Status write_msgs(std::uint32_t channel_id, const PASSTHRU_MSG* msgs, std::uint32_t* num_msgs,
                  std::uint32_t timeout);
Status start_periodic(std::uint32_t channel_id, const PASSTHRU_MSG* msg, std::uint32_t* msg_id,
                      std::uint32_t interval);
Status stop_periodic(std::uint32_t channel_id, std::uint32_t msg_id);
Status start_filter(std::uint32_t channel_id, std::uint32_t filter_type, const PASSTHRU_MSG* mask,
                    const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flow_control, std::uint32_t* filter_id);
Status stop_filter(std::uint32_t channel_id, std::uint32_t filter_id);
Status set_programming_voltage(std::uint32_t device_id, std::uint32_t pin, std::uint32_t voltage);
Status read_version(std::uint32_t device_id, char* firmware, char* dll, char* api);
Status ioctl(std::uint32_t channel_id, std::uint32_t ioctl_id, void* input, void* output);
Status device_target(std::uint32_t device_id, char* target, std::uint32_t target_size);

}  // namespace zorvik
