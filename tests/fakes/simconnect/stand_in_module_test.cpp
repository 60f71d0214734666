// The stand-in's in-sim module as the finder's connection meets it, through our SimConnect client: every scan request is answered
// in a way that reaches a reader asking with the CHANGED flag, also while nothing in the cockpit
// changes (the finder takes a missing answer for a simulator gone quiet).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "simconnect/simconnect_abi.hpp"

namespace sc = tre::sc;

extern "C" {
sc::HRESULT SimConnect_Open(sc::HANDLE*, const char*, void*, sc::DWORD, sc::HANDLE, sc::DWORD);
sc::HRESULT SimConnect_Close(sc::HANDLE);
sc::HRESULT SimConnect_GetNextDispatch(sc::HANDLE, sc::SIMCONNECT_RECV**, sc::DWORD*);
sc::HRESULT SimConnect_MapClientDataNameToID(sc::HANDLE, const char*, sc::DWORD);
sc::HRESULT SimConnect_CreateClientData(sc::HANDLE, sc::DWORD, sc::DWORD, sc::DWORD);
sc::HRESULT SimConnect_AddToClientDataDefinition(sc::HANDLE, sc::DWORD, sc::DWORD, sc::DWORD, float, sc::DWORD);
sc::HRESULT SimConnect_RequestClientData(sc::HANDLE, sc::DWORD, sc::DWORD, sc::DWORD, sc::DWORD, sc::DWORD,
                                         sc::DWORD, sc::DWORD, sc::DWORD);
sc::HRESULT SimConnect_SetClientData(sc::HANDLE, sc::DWORD, sc::DWORD, sc::DWORD, sc::DWORD, sc::DWORD, void*);
}

namespace {

constexpr sc::DWORD kRequestArea = 5, kScanArea = 6, kScanRequest = 3;

class StandInModule : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_sc::reset();
    ASSERT_TRUE(sc::succeeded(SimConnect_Open(&h_, "Trelon ACARS Finder", nullptr, 0, nullptr, 0)));
    const std::pair<sc::DWORD, const char*> areas[] = {{kRequestArea, "TrelonACARS.CrewScanRequest"},
                                                       {kScanArea, "TrelonACARS.CrewScan"}};
    for (const auto& [id, name] : areas) {
      const sc::DWORD size = id == kRequestArea ? 8 : 8192;
      ASSERT_TRUE(sc::succeeded(SimConnect_MapClientDataNameToID(h_, name, id)));
      ASSERT_TRUE(sc::succeeded(SimConnect_CreateClientData(h_, id, size, 0)));
      ASSERT_TRUE(sc::succeeded(SimConnect_AddToClientDataDefinition(h_, id, 0, size, 0, 0)));
    }
    ASSERT_TRUE(sc::succeeded(SimConnect_RequestClientData(h_, kScanArea, kScanRequest, kScanArea,
                                                           sc::SIMCONNECT_CLIENT_DATA_PERIOD_ON_SET,
                                                           sc::SIMCONNECT_CLIENT_DATA_REQUEST_FLAG_CHANGED, 0, 0, 0)));
  }
  void TearDown() override { SimConnect_Close(h_); }

  void ask(std::uint32_t counter) {
    std::uint64_t word = (std::uint64_t{7} << 32) | counter;
    ASSERT_TRUE(sc::succeeded(SimConnect_SetClientData(h_, kRequestArea, kRequestArea, 0, 0, 8, &word)));
    fake_sc::settle();
  }
  // The scan replies waiting for the connection, as texts.
  std::vector<std::string> replies() {
    std::vector<std::string> out;
    sc::SIMCONNECT_RECV* msg = nullptr;
    sc::DWORD size = 0;
    while (sc::succeeded(SimConnect_GetNextDispatch(h_, &msg, &size))) {
      if (msg->dwID != sc::SIMCONNECT_RECV_ID_CLIENT_DATA) continue;
      const char* text = reinterpret_cast<const char*>(msg) + sc::kObjectDataHeaderBytes;
      out.emplace_back(text, strnlen(text, size - sc::kObjectDataHeaderBytes));
    }
    return out;
  }

  sc::HANDLE h_ = nullptr;
};

TEST_F(StandInModule, AnswersEveryScanRequestAlsoInAQuietCockpit) {
  fake_sc::set_cockpit_var(0, "L:A", 1);
  ask(1);
  auto first = replies();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rfind("S3 7 1 1", 0), 0u) << first[0];
  EXPECT_NE(first[0].find("\nL:A\t1\n"), std::string::npos) << first[0];
  for (std::uint32_t counter : {2u, 3u}) {
    ask(counter);
    auto quiet = replies();
    ASSERT_EQ(quiet.size(), 1u) << "request " << counter << " went unanswered";
    EXPECT_EQ(quiet[0].rfind("S3 7 1 0", 0), 0u) << quiet[0];
  }
  // Counter 0 stops the scan: no answer.
  ask(0);
  EXPECT_TRUE(replies().empty());
}

TEST_F(StandInModule, DropsWholeRowsThatDoNotFitAndSaysSo) {
  for (int i = 0; i < 300; ++i) {
    fake_sc::set_cockpit_var(0, "L:A_LONG_NAME_OF_AN_ADD_ON_SWITCH_" + std::to_string(i), 1000000 + i);
  }
  ask(1);
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  const std::string& text = got[0];
  ASSERT_LE(text.size(), 8191u);
  ASSERT_GE(text.size(), 10u);
  EXPECT_EQ(text.substr(text.size() - 10), "!overflow\n");
  // Every row is whole: its value is the one set for its name; the header counts them.
  std::size_t at = text.find('\n') + 1, rows = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos && text.compare(at, 9, "!overflow") != 0;
       at = end + 1, ++rows) {
    const std::string line = text.substr(at, end - at);
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string number = line.substr(tab + 1);
    EXPECT_EQ(line.substr(0, tab), "L:A_LONG_NAME_OF_AN_ADD_ON_SWITCH_" + std::to_string(std::stoi(number) - 1000000));
  }
  EXPECT_GT(rows, 100u);
  EXPECT_LT(rows, 300u);
  EXPECT_EQ(text.rfind("S3 7 300 " + std::to_string(rows) + " ", 0), 0u) << text.substr(0, 40);
  // The dropped changes are gone: the next reply has no rows.
  ask(2);
  got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "S3 7 300 0 2\n");
}

}  // namespace
