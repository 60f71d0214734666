// docs/formats/signalling.md: the page's payloads read as the links read them and are written back
// byte for byte; the answer's offerUfrag is the offer's ICE user fragment, as the answering link
// sets it.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "crew/records.hpp"
#include "crew/rtc/rtc_link.hpp"
#include "format_page.hpp"

namespace tre::testing {
namespace {

constexpr const char* kSignallingPage = "signalling.md";

TEST(SignallingPage, SessionDescriptions) {
  const std::string offer_text = example_line(kSignallingPage, "offer");
  auto offer = crew::read_session_description(offer_text);
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->type, "offer");
  EXPECT_FALSE(offer->offer_ufrag);
  EXPECT_EQ(crew::session_description_json(*offer), offer_text);

  const std::string answer_text = example_line(kSignallingPage, "answer");
  auto answer = crew::read_session_description(answer_text);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->type, "answer");
  EXPECT_EQ(answer->offer_ufrag, crew::sdp_ice_ufrag(offer->sdp)) << "the fragment of the offer it answers";
  EXPECT_EQ(crew::session_description_json(*answer), answer_text);

  // The host's post of that answer to guest 1.
  EXPECT_EQ(crew::signal_body(1, crew::CrewSignalKind::Answer, answer_text),
            (json::Json{{"to", 1}, {"kind", "answer"}, {"payload", answer_text}}));
}

TEST(SignallingPage, Candidates) {
  const auto lines = example_lines(format_example(kSignallingPage, "candidate"));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    auto candidate = crew::read_ice_candidate(line);
    ASSERT_TRUE(candidate) << candidate.error().message;
    EXPECT_EQ(crew::ice_candidate_json(*candidate), line);
  }
  auto host = crew::read_ice_candidate(lines[0]);
  EXPECT_EQ(host->sdp_mline_index, std::optional<std::uint16_t>(0));
  EXPECT_EQ(host->username_fragment, std::optional<std::string>("Zp3K"));
  auto relay = crew::read_ice_candidate(lines[1]);
  EXPECT_FALSE(relay->sdp_mid);
  EXPECT_EQ(relay->url, std::optional<std::string>("turn:turn.trelonvorurura.com:3478"));
}

}  // namespace
}  // namespace tre::testing
