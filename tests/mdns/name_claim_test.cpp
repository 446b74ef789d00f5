/*
 * Plays through how a NameClaim wins, loses and defends a host name on the local network. The
 * tests feed it packets through OnPacket and run its timers through OnTimer, with times they pass
 * in themselves, so nothing sleeps and no socket is used. A claim probes its name, announces it
 * once won and exposes the zone through held from then on. Packets from a rival are built with the
 * real probe and announcement builders for another address.
 */
#include "mdns/name_claim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mdns/interface.h"
#include "mdns/probe.h"
#include "mdns/responder.h"
#include "query_builder.h"

namespace bindle::mdns {
namespace {

using namespace std::chrono_literals;
using Time = NameClaim::Time;
using ::testing::ElementsAre;

// Rivals in these tests usually differ from our own host in the address alone; that is enough to
// make their records for the same name conflict.
ServiceDescription At(Ipv4 address, std::string host = "bindle-kobo") {
  ServiceDescription d;
  d.host = std::move(host);
  d.address = address;
  d.port = 5626;
  d.txt = "bindle-leafpost";
  return d;
}

Zone ZoneOf(const ServiceDescription& d) {
  Result<Zone> zone = Zone::New(d);
  EXPECT_TRUE(zone) << zone.error().Text();
  return std::move(*zone);
}

// The second argument is the base name that numbered names are built on, and first is the name to
// try first. The claim is due at time 0.
NameClaim Claim(const std::string& first = "bindle-kobo") {
  Result<NameClaim> claim = NameClaim::New(At({192, 0, 2, 1}), "bindle-kobo", first, Time(0));
  EXPECT_TRUE(claim) << claim.error().Text();
  return std::move(*claim);
}

// What goes out at each timer step until the claim waits for nothing: the
// time, "probe"/"probe QU"/"announce", and the name won if one is.
std::vector<std::string> RunTimers(NameClaim& claim, Time until) {
  std::vector<std::string> seen;
  // Time jumps straight to the next due step, and one due exactly at until still runs. OnTimer has
  // to move next_due on or clear it, or this loop would not end.
  while (claim.next_due() && *claim.next_due() <= until) {
    const Time at = *claim.next_due();
    NameClaim::Step step = claim.OnTimer(at);
    for (const auto& message : step.send) {
      const test_support::DecodedReply d = test_support::Decode(message);
      // A response here is an announcement and a query is a probe. QU marks a probe that asks for
      // a unicast reply, which the expected lists show for the first probe of a round.
      std::string what = d.qr ? "announce" : (d.question_unicast.at(0) ? "probe QU" : "probe");
      seen.push_back(std::to_string(at.count()) + " " + what);
    }
    if (step.won) seen.push_back(std::to_string(at.count()) + " won " + *step.won);
  }
  return seen;
}

TEST(NameClaimTest, UncontestedNameIsProbedThriceThenAnnouncedTwice) {
  NameClaim claim = Claim();
  EXPECT_EQ(claim.held(), nullptr);
  EXPECT_TRUE(claim.OnTimer(Time(-1)).send.empty());  // not due yet
  // Our own packets come back over multicast loopback; they change nothing.
  claim.OnPacket(BuildProbe(ZoneOf(At({192, 0, 2, 1})), true), Time(1));
  EXPECT_THAT(RunTimers(claim, 10s), ElementsAre("0 probe QU", "250 probe", "500 probe", "750 announce",
                                                 "750 won bindle-kobo", "1750 announce"));
  const Zone* held = claim.held();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->host(), "bindle-kobo");
  // Our own announcement carries the same records as the held zone, so it is no conflict.
  claim.OnPacket(BuildAnnouncement(*held), Time(2000));
  EXPECT_NE(claim.held(), nullptr);
  EXPECT_FALSE(claim.next_due());
}

TEST(NameClaimTest, AnAnswerWhileProbingMovesToTheNextName) {
  NameClaim claim = Claim();
  EXPECT_THAT(RunTimers(claim, 0ms), ElementsAre("0 probe QU"));
  // The address differs from ours, so the name is taken. Probing starts over with the new name at
  // the time of the packet: 100, 350 and 600, then the announcement at 850.
  claim.OnPacket(BuildAnnouncement(ZoneOf(At({192, 0, 2, 9}))), Time(100));
  EXPECT_EQ(claim.name(), "bindle-kobo-2");
  EXPECT_THAT(RunTimers(claim, 10s), ElementsAre("100 probe QU", "350 probe", "600 probe", "850 announce",
                                                 "850 won bindle-kobo-2", "1850 announce"));
}

TEST(NameClaimTest, ALostTieBreakProbesTheSameNameASecondLater) {
  NameClaim claim = Claim();
  EXPECT_THAT(RunTimers(claim, 250ms), ElementsAre("0 probe QU", "250 probe"));
  // Probes of a host with an earlier address lose to ours and change nothing.
  claim.OnPacket(BuildProbe(ZoneOf(At({10, 0, 0, 1})), false), Time(260));
  EXPECT_EQ(claim.next_due(), Time(500));
  claim.OnPacket(BuildProbe(ZoneOf(At({192, 0, 2, 9})), false), Time(300));
  EXPECT_EQ(claim.name(), "bindle-kobo");
  EXPECT_THAT(RunTimers(claim, 1300ms), ElementsAre("1300 probe QU"));
  // The winner now holds the name and answers: ours moves on.
  claim.OnPacket(BuildAnnouncement(ZoneOf(At({192, 0, 2, 9}))), Time(1310));
  EXPECT_EQ(claim.name(), "bindle-kobo-2");
}

TEST(NameClaimTest, AConflictingAnswerWhileHeldProbesTheNameAgain) {
  NameClaim claim = Claim();
  RunTimers(claim, 10s);
  ASSERT_NE(claim.held(), nullptr);
  // One conflict does not cost a held name. The claim goes back to probing at once, and a second
  // answer during that probing makes it move on.
  claim.OnPacket(BuildAnnouncement(ZoneOf(At({192, 0, 2, 9}))), Time(5000));
  EXPECT_EQ(claim.held(), nullptr);  // nothing is answered meanwhile
  EXPECT_EQ(claim.name(), "bindle-kobo");
  EXPECT_THAT(RunTimers(claim, 5000ms), ElementsAre("5000 probe QU"));
  // The other host defends the name: ours gives it up.
  claim.OnPacket(BuildAnnouncement(ZoneOf(At({192, 0, 2, 9}))), Time(5010));
  EXPECT_EQ(claim.name(), "bindle-kobo-2");
}

TEST(NameClaimTest, ManyConflictsSlowTheProbing) {
  NameClaim claim = Claim();
  Time now(0);
  for (int i = 0; i < 14; ++i) {
    // The rival takes whatever name the claim has just moved to. The first conflict leads to
    // suffix 2, so after 14 rounds it is 15, and each new name may be probed at once.
    claim.OnPacket(BuildAnnouncement(ZoneOf(At({192, 0, 2, 9}, claim.name()))), now);
    EXPECT_EQ(claim.next_due(), now);
    now += 10ms;
  }
  // The fifteenth conflict in a row still moves the name on, to suffix 16, but its first probe now
  // has to wait five seconds.
  claim.OnPacket(BuildAnnouncement(ZoneOf(At({192, 0, 2, 9}, claim.name()))), now);
  EXPECT_EQ(claim.name(), "bindle-kobo-16");
  EXPECT_EQ(claim.next_due(), now + 5s);
}

TEST(NameClaimTest, StartsFromTheRememberedName) {
  NameClaim claim = Claim("bindle-kobo-3");
  RunTimers(claim, 10s);
  const Zone* held = claim.held();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->host_fqdn(), "bindle-kobo-3.local.");
  claim.OnPacket(BuildAnnouncement(ZoneOf(At({192, 0, 2, 9}, "bindle-kobo-3"))), Time(20000));
  RunTimers(claim, 20000ms);
  claim.OnPacket(BuildAnnouncement(ZoneOf(At({192, 0, 2, 9}, "bindle-kobo-3"))), Time(20001));
  // Counting goes on from the remembered number, so the name after suffix 3 has suffix 4 instead
  // of a second suffix or a restart at 2.
  EXPECT_EQ(claim.name(), "bindle-kobo-4");
}

}  // namespace
}  // namespace bindle::mdns
