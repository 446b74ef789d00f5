/*
 * Checks which packets the responder answers and with what, by calling HandlePacket directly,
 * without sockets. Most tests go through Ask, which builds a query, passes it on with a source
 * port and returns the reply, if there is one; Decode then turns that into text to compare with
 * the record strings below. The source port picks the rules: 5353 means an mDNS peer, another port
 * a legacy resolver. Malformed and corrupted packets are handed over as raw bytes.
 */
#include "mdns/responder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "query_builder.h"

namespace bindle::mdns {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using test_support::BuildQuery;
using test_support::Decode;
using test_support::Question;

// Any port other than 5353 would do; it marks the sender as an ordinary DNS resolver.
constexpr std::uint16_t kLegacyPort = 40000;

// Written just as Decode prints records: single spaces, the TTL spelled out and the cache-flush
// bit taken off.
const std::string kEnumPtr = "_services._dns-sd._udp.local. 120 IN PTR _http._tcp.local.";
const std::string kServicePtr = "_http._tcp.local. 120 IN PTR kobo._http._tcp.local.";
const std::string kSrv = "kobo._http._tcp.local. 120 IN SRV 10 1 5626 bindle-kobo.local.";
const std::string kTxt = "kobo._http._tcp.local. 120 IN TXT \"bindle-leafpost\"";
const std::string kA = "bindle-kobo.local. 120 IN A 192.0.2.1";

constexpr char kEnumeration[] = "_services._dns-sd._udp.local.";
constexpr char kService[] = "_http._tcp.local.";
constexpr char kInstance[] = "kobo._http._tcp.local.";
constexpr char kHost[] = "bindle-kobo.local.";

// googletest builds a new fixture for each test, so no test sees a zone used by another. The
// description names neither instance nor service type, so the expected "kobo" and "_http._tcp"
// come from the code under test.
class ResponderTest : public ::testing::Test {
 protected:
  ResponderTest() {
    ServiceDescription d;
    d.host = "bindle-kobo";
    d.address = {192, 0, 2, 1};
    d.port = 5626;
    d.txt = "bindle-leafpost";
    Result<Zone> z = Zone::New(d);
    EXPECT_TRUE(z) << z.error().Text();
    zone_ = std::make_unique<Zone>(std::move(*z));
  }

  // The defaults make an mDNS query: source port 5353 and ID 0. Tests of legacy resolvers pass
  // both.
  std::optional<Reply> Ask(const std::vector<Question>& questions, std::uint16_t source_port = kMdnsPort,
                           std::uint16_t id = 0) {
    const std::vector<std::uint8_t> query = BuildQuery(id, questions);
    return HandlePacket(*zone_, query, source_port, kMdnsPort);
  }

  // Ask uses this above its declaration, which is allowed because default arguments are resolved
  // once the class is complete.
  static constexpr std::uint16_t kMdnsPort = 5353;
  std::unique_ptr<Zone> zone_;
};

// Both lists are compared in order, so a change in the order of records fails the test too.
struct LookupCase {
  std::string name;
  ldns_rr_type type;
  std::vector<std::string> answers;
  std::vector<std::string> additional;
};

TEST_F(ResponderTest, AnswersExactlyTheAdvertisedRecords) {
  // Additional records spare the asker a second query: a PTR brings the SRV, address and TXT, and
  // an SRV brings the address. With ANY on the instance they are answers already, so nothing is
  // added. Names match in any letter case, but the reply keeps the zone's spelling.
  const std::vector<LookupCase> cases = {
      {kEnumeration, LDNS_RR_TYPE_PTR, {kEnumPtr}, {}},
      {kEnumeration, LDNS_RR_TYPE_ANY, {kEnumPtr}, {}},
      {kService, LDNS_RR_TYPE_PTR, {kServicePtr}, {kSrv, kA, kTxt}},
      {kService, LDNS_RR_TYPE_ANY, {kServicePtr}, {kSrv, kA, kTxt}},
      {"_HTTP._Tcp.LOCAL.", LDNS_RR_TYPE_PTR, {kServicePtr}, {kSrv, kA, kTxt}},
      {kInstance, LDNS_RR_TYPE_SRV, {kSrv}, {kA}},
      {kInstance, LDNS_RR_TYPE_TXT, {kTxt}, {}},
      {kInstance, LDNS_RR_TYPE_ANY, {kSrv, kA, kTxt}, {}},
      {kInstance, LDNS_RR_TYPE_A, {kA}, {}},
      {kHost, LDNS_RR_TYPE_A, {kA}, {}},
      {kHost, LDNS_RR_TYPE_ANY, {kA}, {}},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
    std::optional<Reply> reply = Ask({{c.name, c.type}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->to, Reply::Destination::kGroup);
    test_support::DecodedReply r = Decode(reply->message);
    EXPECT_EQ(r.id, 0);
    EXPECT_TRUE(r.qr);
    EXPECT_TRUE(r.aa);
    EXPECT_THAT(r.questions, IsEmpty());
    EXPECT_THAT(r.answers, ElementsAreArray(c.answers));
    EXPECT_THAT(r.additional, ElementsAreArray(c.additional));
  }
}

// Over multicast, a question without matching data gets no reply at all, even when the name is
// ours. The last case has the right name and type but the wrong class.
TEST_F(ResponderTest, StaysSilentForQuestionsWithoutData) {
  const std::vector<Question> cases = {
      {kHost, LDNS_RR_TYPE_AAAA},
      {kInstance, LDNS_RR_TYPE_AAAA},
      {kService, LDNS_RR_TYPE_SRV},
      {"other.local.", LDNS_RR_TYPE_A},
      {"kobo._ipp._tcp.local.", LDNS_RR_TYPE_SRV},
      {kHost, LDNS_RR_TYPE_A, false, LDNS_RR_CLASS_CH},
  };
  for (const Question& q : cases) {
    SCOPED_TRACE(q.name + " type " + std::to_string(q.type));
    EXPECT_FALSE(Ask({q}));
  }
}

// Many hosts may hold a PTR for the same service type. The flush bit on it would make listeners
// drop the other hosts' entries, so only the SRV, address and TXT carry it.
TEST_F(ResponderTest, MarksOnlyUniqueRecordsForCacheFlushInMulticastReplies) {
  std::optional<Reply> reply = Ask({{kService, LDNS_RR_TYPE_PTR}});
  ASSERT_TRUE(reply);
  test_support::DecodedReply r = Decode(reply->message);
  EXPECT_THAT(r.answer_flush, ElementsAre(false));
  EXPECT_THAT(r.additional_flush, ElementsAre(true, true, true));
}

// A plain resolver matches a reply by its ID and question, so both must come back. It would read
// the flush bit as part of the class, 0x8001 instead of IN, so the bit must be clear on every
// record.
TEST_F(ResponderTest, LegacyUnicastQueryGetsItsIdAndQuestionBackWithoutCacheFlush) {
  std::optional<Reply> reply = Ask({{kInstance, LDNS_RR_TYPE_SRV}}, kLegacyPort, 0xBEEF);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->to, Reply::Destination::kSender);
  test_support::DecodedReply r = Decode(reply->message);
  EXPECT_EQ(r.id, 0xBEEF);
  EXPECT_THAT(r.questions, ElementsAre("kobo._http._tcp.local. IN SRV"));
  EXPECT_THAT(r.answers, ElementsAre(kSrv));
  EXPECT_THAT(r.additional, ElementsAre(kA));
  EXPECT_THAT(r.answer_flush, ElementsAre(false));
  EXPECT_THAT(r.additional_flush, ElementsAre(false));
}

// A legacy resolver waits for this one reply, so for our own name it gets one without records,
// where an mDNS peer gets silence.
TEST_F(ResponderTest, LegacyQueryForMissingTypeOfOurNameGetsAnEmptyAnswer) {
  std::optional<Reply> reply = Ask({{kHost, LDNS_RR_TYPE_AAAA}}, kLegacyPort, 7);
  ASSERT_TRUE(reply);
  test_support::DecodedReply r = Decode(reply->message);
  EXPECT_EQ(r.id, 7);
  EXPECT_THAT(r.questions, ElementsAre("bindle-kobo.local. IN AAAA"));
  EXPECT_THAT(r.answers, IsEmpty());
  EXPECT_THAT(r.additional, IsEmpty());

  // Names held by other hosts stay theirs to answer.
  EXPECT_FALSE(Ask({{"other.local.", LDNS_RR_TYPE_A}}, kLegacyPort, 7));
}

TEST_F(ResponderTest, UnicastResponseBitSendsTheReplyToTheSender) {
  // The source port is still 5353 here, so the question's bit alone turns the reply from the group
  // to the sender.
  std::optional<Reply> reply = Ask({{kHost, LDNS_RR_TYPE_A, /*unicast_response=*/true}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->to, Reply::Destination::kSender);
  test_support::DecodedReply r = Decode(reply->message);
  EXPECT_EQ(r.id, 0);
  EXPECT_THAT(r.answers, ElementsAre(kA));
}

TEST_F(ResponderTest, SeveralQuestionsShareOneReplyWithoutRepeats) {
  std::optional<Reply> reply =
      Ask({{kService, LDNS_RR_TYPE_PTR}, {kInstance, LDNS_RR_TYPE_SRV}, {kHost, LDNS_RR_TYPE_A}});
  ASSERT_TRUE(reply);
  test_support::DecodedReply r = Decode(reply->message);
  // Alone, the PTR question would add the SRV, address and TXT. Two of these are asked for here
  // and move to the answers, which leaves the TXT.
  EXPECT_THAT(r.answers, ElementsAre(kServicePtr, kSrv, kA));
  EXPECT_THAT(r.additional, ElementsAre(kTxt));
}

TEST_F(ResponderTest, IgnoresResponsesAndOtherOpcodes) {
  // Byte 2 of the header holds QR in its top bit and the opcode in the four bits below, starting
  // at bit 3. BuildQuery leaves both zero, so 0x80 sets just QR and 5 << 3 = 0x28 just the opcode.
  // Everything else stays a question that would be answered.
  std::vector<std::uint8_t> response = BuildQuery(0, {{kHost, LDNS_RR_TYPE_A}});
  response[2] |= 0x80;  // QR
  EXPECT_FALSE(HandlePacket(*zone_, response, kMdnsPort, kMdnsPort));

  std::vector<std::uint8_t> update = BuildQuery(0, {{kHost, LDNS_RR_TYPE_A}});
  update[2] |= 5 << 3;  // opcode UPDATE
  EXPECT_FALSE(HandlePacket(*zone_, update, kMdnsPort, kMdnsPort));
}

TEST_F(ResponderTest, DropsMalformedPackets) {
  using Bytes = std::vector<std::uint8_t>;
  // Bytes 4 and 5 are the question count, here 1. The header is 12 bytes long, so a tail starts at
  // offset 12.
  const Bytes header_qd1 = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](const Bytes& head, const Bytes& tail) {
    Bytes b = head;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // 0xC0 starts a compression pointer, and the byte after it is the target offset: {0xC0, 12} at
  // offset 12 points to itself, and 14 and 12 point to each other. 0x80 is neither label nor
  // pointer. The oversized packet is a valid query with kMaxPacketBytes zeros behind it, so it
  // passes the limit whatever its value.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"short header", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"question count without questions", header_qd1},
      {"truncated label", with(header_qd1, {4, 'k', 'o'})},
      {"name without type and class", with(header_qd1, {4, 'k', 'o', 'b', 'o', 0})},
      {"pointer to itself", with(header_qd1, {0xC0, 12, 0, 1, 0, 1})},
      {"two pointers in a loop", with(header_qd1, {0xC0, 14, 0xC0, 12, 0, 1, 0, 1})},
      {"label then pointer back to it", with(header_qd1, {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"pointer past the end", with(header_qd1, {0xC0, 0xFF, 0, 1, 0, 1})},
      {"reserved label type", with(header_qd1, {0x80, 0, 1, 0, 1})},
      {"huge counts", with({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                           BuildQuery(0, {{kHost, LDNS_RR_TYPE_A}}))},
      {"oversized datagram", with(BuildQuery(0, {{kHost, LDNS_RR_TYPE_A}}), Bytes(kMaxPacketBytes, 0))},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(HandlePacket(*zone_, bytes, kMdnsPort, kMdnsPort));
    // The legacy path, which does reply without records in other cases, must stay silent here too.
    EXPECT_FALSE(HandlePacket(*zone_, bytes, kLegacyPort, kMdnsPort));
  }
}

// Every truncation and many random corruptions of real queries: nothing may
// crash or read out of bounds (the sanitizer build checks the latter), and a
// reply, when there is one, must itself parse.
TEST_F(ResponderTest, SurvivesCorruptedQueries) {
  const std::vector<std::vector<std::uint8_t>> seeds = {
      BuildQuery(1, {{kService, LDNS_RR_TYPE_PTR}, {kInstance, LDNS_RR_TYPE_ANY}}),
      BuildQuery(2, {{kHost, LDNS_RR_TYPE_A, true}, {kInstance, LDNS_RR_TYPE_SRV}, {kInstance, LDNS_RR_TYPE_TXT}}),
  };
  // The fixed seed makes each run try the same corruptions, so a failure can be repeated.
  std::mt19937 random(12345);
  for (const auto& seed : seeds) {
    // Every proper prefix, from the empty packet to one byte short.
    for (std::size_t n = 0; n < seed.size(); ++n) {
      std::vector<std::uint8_t> cut(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n));
      if (auto reply = HandlePacket(*zone_, cut, kLegacyPort, kMdnsPort)) Decode(reply->message);
    }
    for (int round = 0; round < 20000; ++round) {
      std::vector<std::uint8_t> bytes = seed;
      // One to four writes; two may hit the same byte, and a write may leave the value as it was.
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int f = 0; f < flips; ++f) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
      const std::uint16_t port = random() % 2 ? kMdnsPort : kLegacyPort;
      if (auto reply = HandlePacket(*zone_, bytes, port, kMdnsPort)) Decode(reply->message);
    }
  }
}

// An announcement puts its records in the answer section, and only the shared PTR goes without the
// flush bit. The PTR for service enumeration is not among the four expected.
TEST_F(ResponderTest, AnnouncementCarriesEveryRecord) {
  test_support::DecodedReply r = Decode(BuildAnnouncement(*zone_));
  EXPECT_EQ(r.id, 0);
  EXPECT_TRUE(r.qr);
  EXPECT_TRUE(r.aa);
  EXPECT_THAT(r.answers, ElementsAre(kServicePtr, kSrv, kTxt, kA));
  EXPECT_THAT(r.answer_flush, ElementsAre(false, true, true, true));
}

TEST(ZoneTest, RejectsNamesThatCannotBeAdvertised) {
  // A host name must be a single label: not empty, without a dot, which would make two, and at
  // most 63 bytes, which 64 letters exceed by one. A space is refused as well.
  const std::vector<std::string> bad_hosts = {"", "bindle.kobo", std::string(64, 'a'), "two words"};
  for (const std::string& host : bad_hosts) {
    SCOPED_TRACE(host);
    ServiceDescription d;
    d.host = host;
    d.txt = "bindle-leafpost";
    Result<Zone> zone = Zone::New(d);
    ASSERT_FALSE(zone);
    EXPECT_EQ(zone.error().code(), ErrorCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace bindle::mdns
