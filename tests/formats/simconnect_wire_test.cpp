// docs/formats/simconnect-wire.md: the page's Open packet is byte for byte what our client sends,
// and its exception record reads, through our receiver and SimConnect's published record, as the
// refusal the page says it is.
#include <gtest/gtest.h>

#include <cstring>

#include "format_page.hpp"
#include "simconnect/simconnect_abi.hpp"
#include "simconnect/wire.hpp"

namespace tre::testing {
namespace {

namespace wire = simconnect::wire;

TEST(SimConnectWirePage, TheOpenPacketIsWhatOurClientSends) {
  const auto page = example_bytes(format_example("simconnect-wire.md", "open-packet"));
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(hex_text(page), hex_text(wire::open_packet("Trelon ACARS", 1)));
}

TEST(SimConnectWirePage, TheExceptionRecordNamesTheRefusedPacketAndArgument) {
  const auto page = example_bytes(format_example("simconnect-wire.md", "exception-record"));
  ASSERT_EQ(page.size(), sizeof(sc::SIMCONNECT_RECV_EXCEPTION));
  wire::Receiver receiver;
  auto room = receiver.room(page.size());
  std::memcpy(room.data(), page.data(), page.size());
  receiver.received(page.size());
  wire::Bytes record;
  ASSERT_EQ(receiver.next(record), wire::Receiver::Next::Message);
  sc::SIMCONNECT_RECV_EXCEPTION e{};
  std::memcpy(&e, record.data(), sizeof e);
  EXPECT_EQ(e.dwSize, page.size());
  EXPECT_EQ(e.dwVersion, wire::kProtocol);
  EXPECT_EQ(e.dwID, sc::SIMCONNECT_RECV_ID_EXCEPTION);
  EXPECT_EQ(e.dwException, sc::SIMCONNECT_EXCEPTION_NAME_UNRECOGNIZED);
  EXPECT_STREQ(sc::exception_name(e.dwException), "NAME_UNRECOGNIZED");
  // The first request after Open (packet id 1) carries the next id.
  EXPECT_EQ(e.dwSendID, 2u);
  EXPECT_EQ(e.dwIndex, 2u);
}

}  // namespace
}  // namespace tre::testing
