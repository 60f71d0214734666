// Our server entry in the simulator's SimConnect.xml: added once, in the file's own line ending and
// indentation, everything else kept byte for byte, a one-time backup, a new file in the documented
// form when there is none.

#include "sim/installers/simconnect_xml.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "installer_files.hpp"
#include "simconnect/endpoint.hpp"

namespace tre::sim {
namespace {
namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// This is the entry expected in a tab-indented CRLF file. Its outer lines copy the file's
// indentation (one tab) and its inner lines add one more tab.
constexpr std::string_view kEntryTabs =
    "\t<!-- Trelon ACARS: its SimConnect client on this machine -->\r\n"
    "\t<SimConnect.Comm>\r\n"
    "\t\t<Disabled>False</Disabled>\r\n"
    "\t\t<Protocol>IPv4</Protocol>\r\n"
    "\t\t<Scope>local</Scope>\r\n"
    "\t\t<Address>127.0.0.1</Address>\r\n"
    "\t\t<Port>51111</Port>\r\n"
    "\t\t<MaxClients>64</MaxClients>\r\n"
    "\t\t<MaxRecvSize>41088</MaxRecvSize>\r\n"
    "\t</SimConnect.Comm>\r\n";

// These pins keep the literal address and port written in the expectations in step with the
// client's constants.
TEST(SimConnectXml, TheEntryUsesTheClientsAddressAndPort) {
  EXPECT_EQ(std::string(simconnect::kDefaultAddress), "127.0.0.1");
  EXPECT_EQ(simconnect::kDefaultPort, 51111);
}

// The head holds a Pipe entry and a commented-out IPv4 entry on port 51111. Neither counts as
// ours, so the entry must still be added.
TEST(SimConnectXml, AddedBeforeTheClosingTagKeepingEverythingElse) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"Windows-1252\"?>\r\n"
      "<SimBase.Document Type=\"SimConnect\" version=\"1,0\">\r\n"
      "\t<Descr>SimConnect Server Configuration</Descr>\r\n"
      "\t<SimConnect.Comm>\r\n\t\t<Protocol>Pipe</Protocol>\r\n\t\t<Port>Custom/SimConnect</Port>\r\n"
      "\t</SimConnect.Comm>\r\n"
      "\t<!-- <SimConnect.Comm><Protocol>IPv4</Protocol><Port>51111</Port></SimConnect.Comm> -->\r\n";
  // ok() means the text could be parsed. An empty optional inside means nothing needs to change.
  auto added = add_server_entry(head + "</SimBase.Document>\r\n");
  ASSERT_TRUE(added.ok());
  ASSERT_TRUE(added->has_value()) << "a commented-out entry does not count";
  // The entry goes just before the closing tag, and everything before it is kept byte for byte.
  EXPECT_EQ(**added, head + std::string(kEntryTabs) + "</SimBase.Document>\r\n");

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;  // none: left as it is
  } cases[] = {
      {"line feeds, spaces, no entry yet",
       "<SimBase.Document>\n  <Descr>x</Descr>\n</SimBase.Document>",
       "<SimBase.Document>\n  <Descr>x</Descr>\n"
       "  <!-- Trelon ACARS: its SimConnect client on this machine -->\n  <SimConnect.Comm>\n"
       "      <Disabled>False</Disabled>\n      <Protocol>IPv4</Protocol>\n      <Scope>local</Scope>\n"
       "      <Address>127.0.0.1</Address>\n      <Port>51111</Port>\n      <MaxClients>64</MaxClients>\n"
       "      <MaxRecvSize>41088</MaxRecvSize>\n  </SimConnect.Comm>\n</SimBase.Document>"},
      {"closing tag on a line with other text",
       "<SimBase.Document><Descr>x</Descr></SimBase.Document>",
       "<SimBase.Document><Descr>x</Descr>\n"
       "<!-- Trelon ACARS: its SimConnect client on this machine -->\n<SimConnect.Comm>\n"
       "    <Disabled>False</Disabled>\n    <Protocol>IPv4</Protocol>\n    <Scope>local</Scope>\n"
       "    <Address>127.0.0.1</Address>\n    <Port>51111</Port>\n    <MaxClients>64</MaxClients>\n"
       "    <MaxRecvSize>41088</MaxRecvSize>\n</SimConnect.Comm>\n</SimBase.Document>"},
      {"a closing tag inside a comment after the real one",
       "<SimBase.Document>\n  <Descr>x</Descr>\n</SimBase.Document>\n<!-- </SimBase.Document> -->\n",
       "<SimBase.Document>\n  <Descr>x</Descr>\n"
       "  <!-- Trelon ACARS: its SimConnect client on this machine -->\n  <SimConnect.Comm>\n"
       "      <Disabled>False</Disabled>\n      <Protocol>IPv4</Protocol>\n      <Scope>local</Scope>\n"
       "      <Address>127.0.0.1</Address>\n      <Port>51111</Port>\n      <MaxClients>64</MaxClients>\n"
       "      <MaxRecvSize>41088</MaxRecvSize>\n  </SimConnect.Comm>\n</SimBase.Document>\n"
       "<!-- </SimBase.Document> -->\n"},
      // Character data is no markup: a "<!--" quoted in a CDATA section starts no comment that would
      // run to a later real one and hide the entry between them.
      {"a CDATA section holding a comment's start, then our entry and a comment",
       "<SimBase.Document>\n<Descr><![CDATA[ <!-- ]]></Descr>\n"
       "<SimConnect.Comm><Protocol>IPv4</Protocol><Port>51111</Port></SimConnect.Comm>\n"
       "<!-- ours -->\n</SimBase.Document>\n",
       std::nullopt},
      {"an entry quoted in a CDATA section is no entry",
       "<SimBase.Document>\n<Descr><![CDATA[<SimConnect.Comm><Protocol>IPv4</Protocol><Port>51111</Port>"
       "</SimConnect.Comm>]]></Descr>\n</SimBase.Document>\n",
       "<SimBase.Document>\n<Descr><![CDATA[<SimConnect.Comm><Protocol>IPv4</Protocol><Port>51111</Port>"
       "</SimConnect.Comm>]]></Descr>\n"
       "<!-- Trelon ACARS: its SimConnect client on this machine -->\n<SimConnect.Comm>\n"
       "    <Disabled>False</Disabled>\n    <Protocol>IPv4</Protocol>\n    <Scope>local</Scope>\n"
       "    <Address>127.0.0.1</Address>\n    <Port>51111</Port>\n    <MaxClients>64</MaxClients>\n"
       "    <MaxRecvSize>41088</MaxRecvSize>\n</SimConnect.Comm>\n</SimBase.Document>\n"},
      {"our port already served (any case, disabled or not)",
       "<SimBase.Document>\n<SimConnect.Comm><Disabled>True</Disabled><Protocol> ipv4 </Protocol>"
       "<Address>0.0.0.0</Address><Port>51111</Port></SimConnect.Comm>\n</SimBase.Document>\n",
       std::nullopt},
  };
  // The cases show the indentation rule. Two spaces before the closing tag give outer lines two
  // spaces and inner lines six. A closing tag sharing its line gets a line break first, outer
  // lines with no indent, and inner lines with four spaces.
  for (const auto& c : cases) {
    auto got = add_server_entry(c.text);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Text without a closing tag is an error rather than a change.
  EXPECT_FALSE(add_server_entry("<SimBase.Document>\n<Descr>cut short").ok());
}

TEST(SimConnectXml, CreatedWhenAbsentBackedUpOnceAndAddedOnce) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "SimConnect.xml";
  const fs::path backup = tmp.path() / "SimConnect.xml.trelon-backup";

  // An absent file is created in the documented form, with four-space indentation and CRLF.
  ASSERT_EQ(*ensure_server_entry(file), XmlChange::Created);
  const std::string created = slurp(file);
  EXPECT_TRUE(created.starts_with("<?xml version=\"1.0\" encoding=\"Windows-1252\"?>\r\n"
                                  "<SimBase.Document Type=\"SimConnect\" version=\"1,0\">\r\n"));
  EXPECT_NE(created.find("    <SimConnect.Comm>\r\n        <Disabled>False</Disabled>\r\n"), std::string::npos);
  EXPECT_TRUE(created.ends_with("</SimBase.Document>\r\n"));
  EXPECT_FALSE(fs::exists(backup)) << "nothing of the pilot's to back up";
  // A second call finds the entry and leaves the file as it is.
  EXPECT_EQ(*ensure_server_entry(file), XmlChange::Unchanged);

  const std::string original = "<SimBase.Document>\n\t<Descr>mine</Descr>\n</SimBase.Document>\n";
  put(file, original);
  ASSERT_EQ(*ensure_server_entry(file), XmlChange::Added);
  // The backup holds the pilot's file as it was before the first change.
  EXPECT_EQ(slurp(backup), original);
  const std::string with_entry = slurp(file);
  EXPECT_EQ(*ensure_server_entry(file), XmlChange::Unchanged);
  EXPECT_EQ(slurp(file), with_entry);

  // The pilot took it out again: it comes back, the first backup stays.
  put(file, "<SimBase.Document>\n</SimBase.Document>\n");
  ASSERT_EQ(*ensure_server_entry(file), XmlChange::Added);
  // The backup is taken only once: adding the entry again leaves the first copy in place.
  EXPECT_EQ(slurp(backup), original);

  // A file that is not the documented form is left alone.
  put(file, "garbage");
  // Text that cannot be parsed is an error, and the file is not touched.
  EXPECT_FALSE(ensure_server_entry(file).ok());
  EXPECT_EQ(slurp(file), "garbage");
}

TEST(SimConnectXml, ALinkedFileIsWrittenThroughAndAFifoIsNotWaitedOn) {
  testing::TempDir tmp;
  const fs::path real = tmp.path() / "kept-elsewhere.xml";
  put(real, "<SimBase.Document>\n</SimBase.Document>\n");
  fs::create_symlink(real, tmp.path() / "SimConnect.xml");
  ASSERT_EQ(*ensure_server_entry(tmp.path() / "SimConnect.xml"), XmlChange::Added);
  // The write goes through the link: the link stays, and its target gets the entry.
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "SimConnect.xml"));
  EXPECT_NE(slurp(real).find("<Port>51111</Port>"), std::string::npos);

  // A FIFO in the file's place: refused at once. The wait here is only the harness's bound: a
  // read that blocked is released by a writer and reported instead of hanging the suite.
  const fs::path fifo = tmp.path() / "fifo" / "SimConnect.xml";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Running on a worker thread means a blocking open or read hangs only that thread and not the
  // test.
  auto run = std::async(std::launch::async, [&] { return ensure_server_entry(fifo); });
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Opening the FIFO for writing releases a reader blocked in open, so the worker can finish and
    // the failure can be reported.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    ADD_FAILURE() << "the installer waited on a FIFO";
  }
  const auto fifo_result = run.get();
  ASSERT_FALSE(fifo_result.ok());
  // NotFile means the installer saw that the path was not a regular file and did not read it.
  EXPECT_EQ(fifo_result.error().failure, XmlFailure::NotFile);
  // A folder, and a link to one, likewise.
  fs::create_directories(tmp.path() / "folder" / "SimConnect.xml");
  fs::create_directories(tmp.path() / "linked");
  fs::create_symlink(tmp.path() / "folder" / "SimConnect.xml", tmp.path() / "linked" / "SimConnect.xml");
  // A folder, and a link that resolves to one, are both refused as NotFile.
  for (const fs::path& file : {tmp.path() / "folder" / "SimConnect.xml", tmp.path() / "linked" / "SimConnect.xml"}) {
    const auto got = ensure_server_entry(file);
    ASSERT_FALSE(got.ok()) << file;
    EXPECT_EQ(got.error().failure, XmlFailure::NotFile) << file;
  }
}

}  // namespace
}  // namespace tre::sim
