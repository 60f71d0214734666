// Decodes arbitrary bytes as a crew packet. Whatever decodes must encode back to bytes that
// decode to an equal packet, and copying it must give an equal packet.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crewcore/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet = crewcore::decode_packet(std::span<const std::uint8_t>(data, size));
  if (!packet.ok()) return 0;
  const auto bytes = crewcore::encode_packet(*packet);
  if (bytes.size() > size) std::abort();  // the shortest form is never longer than what was read
  auto again = crewcore::decode_packet(bytes);
  if (!again.ok() || !(*again == *packet)) std::abort();
  const crewcore::CrewPacket copy = *packet;
  if (!(copy == *packet)) std::abort();
  return 0;
}
