/*
 * Checks how a host claims its name: the probe it sends, the verdict on packets heard while
 * probing or once the name is held, and the next name to try. Packets come from the probe and
 * announcement builders, fed with zones from HostAt, or from Packet, which turns record text into
 * wire bytes. The inspection tests judge each packet from the side of Ours(), so a verdict says
 * what that host must conclude. No sockets or timers take part.
 */
#include "mdns/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "mdns/interface.h"
#include "mdns/responder.h"
#include "query_builder.h"

namespace bindle::mdns {
namespace {

using ::testing::ElementsAre;
using test_support::Decode;

// Port and text are fixed, so two zones differ only in host name and address, the two things the
// cases below vary.
Zone HostAt(const std::string& host, Ipv4 address) {
  ServiceDescription d;
  d.host = host;
  d.address = address;
  d.port = 5626;
  d.txt = "bindle-leafpost";
  Result<Zone> zone = Zone::New(d);
  EXPECT_TRUE(zone) << zone.error().Text();
  return std::move(*zone);
}

// A packet of records written as text: a response carries them as answers,
// a query (with a question of type ANY for `question`) in its authority
// section, as a probe does.
std::vector<std::uint8_t> Packet(bool response, const std::string& question, const std::vector<std::string>& records) {
  PacketPtr pkt(ldns_pkt_new());
  ldns_pkt_set_qr(pkt.get(), response);
  if (!question.empty()) {
    ldns_rr* q = nullptr;
    EXPECT_EQ(ldns_rr_new_question_frm_str(&q, (question + " IN ANY").c_str(), nullptr, nullptr), LDNS_STATUS_OK);
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, q);
  }
  for (const std::string& text : records) {
    ldns_rr* rr = nullptr;
    // 120 is the TTL for text that names none; text such as "name 4500 IN A ..." keeps its own.
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 120, nullptr, nullptr), LDNS_STATUS_OK) << text;
    // The packet takes ownership of the record, so it is not freed here.
    ldns_pkt_push_rr(pkt.get(), response ? LDNS_SECTION_ANSWER : LDNS_SECTION_AUTHORITY, rr);
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, pkt.get(), &size), LDNS_STATUS_OK);
  std::vector<std::uint8_t> bytes(wire, wire + size);
  // ldns allocates the wire buffer with malloc and leaves it to the caller, hence the copy and the
  // free.
  std::free(wire);
  return bytes;
}

const Zone& Ours() {
  static const Zone zone = HostAt("bindle-kobo", {192, 0, 2, 1});
  return zone;
}

TEST(BuildProbeTest, AsksForTheNameAndProposesTheAddress) {
  for (const bool unicast : {true, false}) {
    SCOPED_TRACE(unicast);
    const std::vector<std::uint8_t> probe = BuildProbe(Ours(), unicast);
    // A DNS header alone takes 12 bytes.
    ASSERT_GE(probe.size(), 12u);
    test_support::DecodedReply d = Decode(probe);
    EXPECT_FALSE(d.qr);
    EXPECT_THAT(d.questions, ElementsAre("bindle-kobo.local. IN ANY"));
    EXPECT_THAT(d.question_unicast, ElementsAre(unicast));
    EXPECT_THAT(d.authority, ElementsAre("bindle-kobo.local. 120 IN A 192.0.2.1"));
  }
}

TEST(InspectWhileProbingTest, ConflictsTiesAndNoise) {
  const Zone other = HostAt("bindle-kobo", {192, 0, 2, 9});
  const Zone lower = HostAt("bindle-kobo", {10, 0, 0, 1});
  const std::string host = "bindle-kobo.local.";
  struct Case {
    std::string what;
    std::vector<std::uint8_t> packet;
    ProbeVerdict want;
  };
  const std::vector<Case> cases = {
      {"our own probe, looped back", BuildProbe(Ours(), true), ProbeVerdict::kNone},
      {"a simultaneous probe with a later address wins", BuildProbe(other, false), ProbeVerdict::kDeferred},
      {"a simultaneous probe with an earlier address loses", BuildProbe(lower, true), ProbeVerdict::kNone},
      {"a probe holding our record and one more wins", Packet(false, host, {host + " IN A 192.0.2.1", host + " IN AAAA ::1"}),
       ProbeVerdict::kDeferred},
      {"the type decides before the data", Packet(false, host, {host + " IN TXT \"a\""}), ProbeVerdict::kDeferred},
      {"a probe for another name", BuildProbe(HostAt("other", {192, 0, 2, 9}), false), ProbeVerdict::kNone},
      {"the holder's announcement", BuildAnnouncement(other), ProbeVerdict::kConflict},
      {"another host's address record for the name in any letter case",
       Packet(true, "", {"BINDLE-KOBO.local. IN AAAA fe80::1"}), ProbeVerdict::kConflict},
      {"a response that repeats our own record", BuildAnnouncement(Ours()), ProbeVerdict::kNone},
      {"a response about other names", BuildAnnouncement(HostAt("other", {192, 0, 2, 1})), ProbeVerdict::kNone},
      {"an ordinary question for the name", Packet(false, host, {}), ProbeVerdict::kNone},
      {"garbage", {1, 2, 3}, ProbeVerdict::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(InspectWhileProbing(Ours(), c.packet), c.want);
  }
}

// Once the name is held, a probe from another host is no conflict, since our answer defends the
// name. Only a response with a different record for the name counts. The TTL is not part of that
// comparison: our address at 4500 seconds instead of 120 is still our own record.
TEST(ConflictsWithHeldTest, OnlyAnotherHostsAnswerForTheName) {
  const std::string host = "bindle-kobo.local.";
  struct Case {
    std::string what;
    std::vector<std::uint8_t> packet;
    bool want;
  };
  const std::vector<Case> cases = {
      {"another host announces the name", BuildAnnouncement(HostAt("bindle-kobo", {192, 0, 2, 9})), true},
      {"another record type for the name", Packet(true, "", {host + " IN AAAA fe80::1"}), true},
      {"our own announcement, looped back", BuildAnnouncement(Ours()), false},
      {"our record with another TTL", Packet(true, "", {host + " 4500 IN A 192.0.2.1"}), false},
      {"a probe for the name is answered, not a conflict", BuildProbe(HostAt("bindle-kobo", {192, 0, 2, 9}), true),
       false},
      {"another name", BuildAnnouncement(HostAt("bindle-kobo-2", {192, 0, 2, 9})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ConflictsWithHeld(Ours(), c.packet), c.want);
  }
}

TEST(NextHostNameTest, CountsUpWithinOneLabel) {
  // 63 bytes is the longest label DNS allows, so any suffix must displace part of this base.
  const std::string long_base(63, 'b');
  struct Case {
    std::string base, current, want;
  };
  // Counting goes on only from the base plus a number; other names, such as "bindle-kobo-x",
  // restart at 2. A full-length base is cut to make room: "-2" leaves 61 letters, and the step
  // from "-9" to "-10" costs one more, leaving 60.
  const std::vector<Case> cases = {
      {"bindle-kobo", "bindle-kobo", "bindle-kobo-2"},
      {"bindle-kobo", "bindle-kobo-2", "bindle-kobo-3"},
      {"bindle-kobo", "bindle-kobo-9", "bindle-kobo-10"},
      {"bindle-kobo", "someone-else", "bindle-kobo-2"},
      {"bindle-kobo", "bindle-kobo-x", "bindle-kobo-2"},
      {long_base, long_base, std::string(61, 'b') + "-2"},
      {long_base, std::string(61, 'b') + "-2", std::string(61, 'b') + "-3"},
      {long_base, std::string(61, 'b') + "-9", std::string(60, 'b') + "-10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(NextHostName(c.base, c.current), c.want);
  }
}

}  // namespace
}  // namespace bindle::mdns
