/*
 * Checks the records one advertised service gives for a DNS question: which go into the answer and
 * additional sections, with what TTLs, cache-flush bits and data, and when there is no answer at
 * all. The fixture builds a set whose host addresses come from a fake environment through a
 * callback, so a test can choose the addresses by picking an interface number. Most tests call
 * Answer and compare the sections as text or record by record. Others cover legacy variants, the
 * TXT size limit, and Gives, which tells whether a record still belongs to the set after a rename.
 */
#include "engine/responder/dnsrrset.h"

#include <gtest/gtest.h>

#include "fakeenv.h"
#include "testutil.h"

namespace tmdns::testing {
namespace {

constexpr const char* kInst = "Office PC._zel-qa._tcp.local.";
constexpr const char* kType = "_zel-qa._tcp.local.";
constexpr const char* kSub = "_printer._sub._zel-qa._tcp.local.";
constexpr const char* kHost = "myhost.local.";
constexpr const char* kEnum = "_services._dns-sd._udp.local.";

class RecordSetTest : public ::testing::Test {
protected:
    // The set fetches host records through a callback that captures this fixture, so it must not
    // be used once the fixture is gone. Interface 0 ties the set to no single interface: in these
    // tests such a set answers on 2, 3 and 9. The instance and subtype names are built label by
    // label, which keeps the space in "Office PC" inside one label.
    dnsrrset Make(uint32_t ifindex, TxtData txt = {}) {
        const dnsname local("local");
        const dnsname type = dnsname("_zel-qa._tcp") + local;
        return dnsrrset(ifindex, dnsname::FromLabel("Office PC") + type, type,
                        {dnsname::FromLabel("_printer") + dnsname::FromLabel("_sub") + type}, dnsname("myhost.local"),
                        local, 8080, std::move(txt), [this](uint32_t i) { return _env.GetHostRecords(i); });
    }
    // Must stay above _env: members are constructed in the order they are declared, and _env takes
    // this clock by reference in its constructor.
    FakeClock _clock;
    FakeEnv _env{_clock};
};

TEST_F(RecordSetTest, AnswersEachQuestionWithItsSections) {
    struct Case {
        const char* name;
        uint16_t type;
        uint16_t rrclass;
        std::vector<std::string> answers;
        std::vector<std::string> additional;
    };
    // These are std::string copies so that "SRV " + inst concatenates; adding two C string
    // pointers would not compile.
    const std::string inst = kInst, type = kType, host = kHost;
    // What follows an answer about the instance: its own NSEC, then both addresses and the NSEC of
    // the host that the SRV points to. It saves the querier a second round of questions.
    const std::vector<std::string> instanceAdditional = {"NSEC " + inst, "A " + host, "AAAA " + host, "NSEC " + host};
    // The expected lists are ordered, so a change in the order in which records are added fails
    // here too. Asking for SRV or TXT alone still gives both in the answer section, and a question
    // for one address type moves the other type to the additional section. The upper-case names
    // check that names match without regard to case.
    const std::vector<Case> cases = {
        {kType, dnstype::PTR, dnsclass::IN,
         {"PTR " + type + ">" + inst, std::string("PTR ") + kSub + ">" + inst, std::string("PTR ") + kEnum + ">" + type,
          "SRV " + inst, "TXT " + inst},
         instanceAdditional},
        {kType, dnstype::ANY, dnsclass::ANY,
         {"PTR " + type + ">" + inst, std::string("PTR ") + kSub + ">" + inst, std::string("PTR ") + kEnum + ">" + type,
          "SRV " + inst, "TXT " + inst},
         instanceAdditional},
        {kEnum, dnstype::PTR, dnsclass::IN, {std::string("PTR ") + kEnum + ">" + type}, {}},
        {kInst, dnstype::ANY, dnsclass::IN, {"SRV " + inst, "TXT " + inst}, instanceAdditional},
        {kInst, dnstype::SRV, dnsclass::IN, {"SRV " + inst, "TXT " + inst}, instanceAdditional},
        {kInst, dnstype::TXT, dnsclass::IN, {"SRV " + inst, "TXT " + inst}, instanceAdditional},
        {"OFFICE pc._ZEL-QA._tcp.LOCAL", dnstype::SRV, dnsclass::IN, {"SRV " + inst, "TXT " + inst}, instanceAdditional},
        {kHost, dnstype::A, dnsclass::IN, {"A " + host}, {"AAAA " + host, "NSEC " + host}},
        {kHost, dnstype::AAAA, dnsclass::IN, {"AAAA " + host}, {"A " + host, "NSEC " + host}},
        // A peer's probe for our host name asks ANY: the addresses answer (and defend) it.
        {kHost, dnstype::ANY, dnsclass::IN, {"A " + host, "AAAA " + host}, {"NSEC " + host}},
        {"MYHOST.local", dnstype::ANY, dnsclass::ANY, {"A " + host, "AAAA " + host}, {"NSEC " + host}},
        {kSub, dnstype::PTR, dnsclass::IN, {std::string("PTR ") + kSub + ">" + inst}, {}},
    };
    const dnsrrset set = Make(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + TypeText(c.type));
        // Interface 2 has both an IPv4 and an IPv6 address in the fake environment, so both
        // address records can appear.
        const auto r = set.Answer(2, dnsquestion(dnsname(c.name), c.type, c.rrclass, false));
        ASSERT_TRUE(r);
        EXPECT_EQ(Describe(*r, Answers), c.answers);
        EXPECT_EQ(Describe(*r, Additional), c.additional);
        EXPECT_EQ(r->_flags, 0x8400);  // QR and AA
        // Multicast DNS responses carry a zero ID, because they are not matched to a query by it.
        EXPECT_EQ(r->_id, 0);
    }
}

// A question the set cannot answer gives a null result, not an empty message. That differs from a
// missing address type of our own host, which gives a message with an NSEC and no answers.
TEST_F(RecordSetTest, GivesNothingItDoesNotOwn) {
    struct Case {
        const char* what;
        uint32_t setIf;
        uint32_t queryIf;
        const char* name;
        uint16_t type;
        uint16_t rrclass;
    };
    // Each row breaks one condition. In the first row interface 5 has no addresses in the fake
    // environment, so a set that went on to collect host records would raise instead of returning
    // null; the interface check has to come first.
    const std::vector<Case> cases = {
        {"set for i/f 4, query on i/f 5", 4, 5, kType, dnstype::PTR, dnsclass::IN},
        {"class CH", 0, 2, kType, dnstype::PTR, 3},
        {"another service type", 0, 2, "_http._tcp.local", dnstype::PTR, dnsclass::IN},
        {"PTR of the instance name", 0, 2, kInst, dnstype::PTR, dnsclass::IN},
        {"A of the instance name", 0, 2, kInst, dnstype::A, dnsclass::IN},
        {"another host", 0, 2, "otherhost.local", dnstype::A, dnsclass::IN},
        {"another subtype", 0, 2, "_scanner._sub._zel-qa._tcp.local", dnstype::PTR, dnsclass::IN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Class 3 cannot be built as a question from values; read it from the wire instead.
        std::shared_ptr<dnsrecord> q;
        if (c.rrclass == 3) {
            // The name is spelled out as length-prefixed labels ending in a zero byte: 7 for
            // "_zel-qa", 4 for "_tcp", 5 for "local". It repeats kType, so class 3 rows must use
            // that name; c.name is not read on this path.
            const uint8_t wire[] = {
                0x00, 0x00, 0x00, 0x00,  // id, flags
                0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1 question
                0x07, '_', 'z', 'e', 'l', '-', 'q', 'a', 0x04, '_', 't', 'c', 'p', 0x05, 'l', 'o', 'c', 'a', 'l', 0x00,
                0x00, 0x0C,  // type PTR
                0x00, 0x03,  // class CH
            };
            DnsMessage m(wire, sizeof wire, nullptr, 0);
            q = m.GetRecord(Questions, 0);
            // Makes sure parsing kept the class, so that the refusal below is caused by it.
            ASSERT_EQ(q->Class(), 3);
        } else {
            q = std::make_shared<dnsquestion>(dnsname(c.name), c.type, c.rrclass, false);
        }
        EXPECT_FALSE(Make(c.setIf).Answer(c.queryIf, *q));
    }
}

TEST_F(RecordSetTest, RecordsCarryTheirTtlsFlushBitsAndData) {
    auto txt = std::make_shared<dnstxt::Strings>();
    // The literals are split because a hex escape takes every hex digit that follows: "\x03a"
    // would be the single character 0x3a. The data is two items of one length byte and three
    // characters, hence 8 bytes.
    txt->push_back(std::make_shared<std::string>("\x03" "a=1" "\x03" "b=2", 8));
    const dnsrrset set = Make(0, txt);
    const auto r = set.Answer(2, dnsquestion(dnsname(kType), dnstype::PTR, dnsclass::IN, false));
    ASSERT_TRUE(r);
    struct Expect {
        uint32_t ttl;
        bool flush;
    };
    // PTR, subtype PTR, enumeration PTR: shared, 4500 s; SRV 120 s and TXT 4500 s: unique.
    const std::vector<Expect> answers = {{4500, false}, {4500, false}, {4500, false}, {120, true}, {4500, true}};
    // instance NSEC 4500, A 120, AAAA 120, host NSEC 4500, all unique.
    const std::vector<Expect> additional = {{4500, true}, {120, true}, {120, true}, {4500, true}};
    // Records are read by position, in the order the section test expects: three PTRs, then SRV at
    // index 3 and TXT at index 4.
    for (size_t i = 0; i < answers.size(); ++i) {
        const auto rr = std::dynamic_pointer_cast<dnsresrecord>(r->GetRecord(Answers, i));
        EXPECT_EQ(rr->Ttl(), answers[i].ttl) << i;
        EXPECT_EQ(rr->CacheFlush(), answers[i].flush) << i;
        EXPECT_EQ(rr->Class(), dnsclass::IN);
    }
    for (size_t i = 0; i < additional.size(); ++i) {
        const auto rr = std::dynamic_pointer_cast<dnsresrecord>(r->GetRecord(Additional, i));
        EXPECT_EQ(rr->Ttl(), additional[i].ttl) << i;
        EXPECT_EQ(rr->CacheFlush(), additional[i].flush) << i;
    }
    const auto srv = std::dynamic_pointer_cast<dnssrv>(r->GetRecord(Answers, 3));
    // The set is given 8080 in host byte order and must write it in network order: 0x1F90 is 8080.
    EXPECT_EQ(RdataBytes(*srv), (std::vector<uint8_t>{
                                    0x00, 0x00,  // priority 0
                                    0x00, 0x00,  // weight 0
                                    0x1F, 0x90,  // port 8080
                                    0x06, 'm', 'y', 'h', 'o', 's', 't', 0x05, 'l', 'o', 'c', 'a', 'l', 0x00,  // target
                                }));
    const auto txtRecord = std::dynamic_pointer_cast<dnstxt>(r->GetRecord(Answers, 4));
    EXPECT_EQ(txtRecord->Rdata(), std::string("\x03" "a=1" "\x03" "b=2", 8));
    const auto nsec = std::dynamic_pointer_cast<dnsnsec>(r->GetRecord(Additional, 0));
    // The NSEC names its own owner as the next name, the multicast DNS form that speaks only about
    // the types at this one name.
    EXPECT_EQ(nsec->NextName(), dnsname(kInst));
    // Type t sits in byte t / 8, counted from the high bit. 16 is byte 2, bit 0, so 0x80; 33 is
    // byte 4, bit 1, so 0x40. The length 5 is passed because the string would otherwise end at its
    // first zero byte.
    EXPECT_EQ(nsec->Bitmap(), std::string("\x00\x00\x80\x00\x40", 5));  // TXT (16) and SRV (33)
    EXPECT_TRUE(nsec->HasType(dnstype::TXT));
    EXPECT_TRUE(nsec->HasType(dnstype::SRV));
    EXPECT_FALSE(nsec->HasType(dnstype::A));
}

TEST_F(RecordSetTest, EmptyTxtDataIsOneZeroByte) {
    // "No data" has two forms, a null pointer and an empty list, and both must produce the same
    // record. TXT data may not be zero bytes long, so one empty item stands for it.
    for (const TxtData& txt : {TxtData{}, std::make_shared<dnstxt::Strings>()}) {
        const auto r = Make(0, txt).Answer(2, dnsquestion(dnsname(kInst), dnstype::TXT, dnsclass::IN, false));
        ASSERT_TRUE(r);
        // Index 1, because the SRV comes first even when TXT was the question.
        const auto record = std::dynamic_pointer_cast<dnstxt>(r->GetRecord(Answers, 1));
        ASSERT_TRUE(record);
        EXPECT_EQ(RdataBytes(*record), std::vector<uint8_t>{0x00});
    }
}

TEST_F(RecordSetTest, AaaaQuestionOnIpv4OnlyInterfaceProvesAbsence) {
    // Interface 3 has only an IPv4 address.
    const auto r = Make(0).Answer(3, dnsquestion(dnsname(kHost), dnstype::AAAA, dnsclass::IN, false));
    ASSERT_TRUE(r);
    // The answer section is empty, yet a message is still returned. Its NSEC lists A only, which
    // tells the querier at once that there is no AAAA, so it need not wait for a timeout.
    EXPECT_TRUE(Describe(*r, Answers).empty());
    EXPECT_EQ(Describe(*r, Additional), (std::vector<std::string>{std::string("A ") + kHost, std::string("NSEC ") + kHost}));
    const auto nsec = std::dynamic_pointer_cast<dnsnsec>(r->GetRecord(Additional, 1));
    // A is type 1: byte 0, second bit from the top, 0x40. With no higher type present the bitmap
    // stops after one byte.
    EXPECT_EQ(nsec->Bitmap(), std::string("\x40", 1));
}

TEST_F(RecordSetTest, TxtOfTheLargestSizeIsWrittenWithTheLongestInstanceName) {
    // A renamed instance may reach a 63-byte label; data of MaxTxtWireSize bytes still leave
    // in a datagram, as its first record. One byte more could not.
    const dnsname local("local");
    const dnsname type = dnsname("_zel-qa._tcp") + local;
    // The limit depends on the type name, since that name takes up room in the same datagram. The
    // upper bound below leaves out the 12 bytes of the DNS header.
    const size_t limit = dnsrrset::MaxTxtWireSize(type);
    EXPECT_GE(limit, 1200u);
    EXPECT_LE(limit, 1400u - 12u);
    // Testing the limit and one byte more pins the exact value; a limit that is too cautious fails
    // as surely as one that is too generous.
    for (const size_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        std::string wire;
        while (wire.size() < size) {
            // One byte is set aside for the item's length, which can be 255 at most. For a size of
            // 1300, five full items take 1280 bytes and the last one holds 19 characters after its
            // length byte. If a single byte is left, the item is empty and only a zero length byte
            // is added.
            const size_t item = std::min<size_t>(255, size - wire.size() - 1);
            wire += static_cast<char>(item);
            wire += std::string(item, 'x');
        }
        ASSERT_EQ(wire.size(), size);
        auto data = std::make_shared<dnstxt::Strings>();
        data->push_back(std::make_shared<std::string>(wire));
        const dnsrrset set(0, dnsname::FromLabel(std::string(63, 'n')) + type, type, {}, dnsname("myhost.local"), local,
                           8080, data, [this](uint32_t i) { return _env.GetHostRecords(i); });
        const auto r = set.Answer(2, dnsquestion(set.Instance(), dnstype::TXT, dnsclass::IN, false));
        bool txtWritten = false;
        // A response may be split over several datagrams, so each is parsed again and the TXT
        // counts as written if it turns up in the answers of any of them. Over the limit it must
        // be in none, while the other datagrams still keep to the size.
        for (const auto& datagram : r->Serialize()) {
            EXPECT_LE(datagram.size(), MaxDatagramSize);
            const DnsMessage parsed(datagram.data(), datagram.size(), nullptr, 0);
            for (const auto& rr : parsed._sections[Answers]) txtWritten |= rr->Type() == dnstype::TXT;
        }
        EXPECT_EQ(txtWritten, size == limit);
    }
}

TEST_F(RecordSetTest, InterfaceWithoutAddressesRaises) {
    const dnsrrset set = Make(0);
    // The fake environment throws for interface 9, and Answer lets the exception through instead
    // of sending an answer without addresses.
    EXPECT_THROW(set.Answer(9, dnsquestion(dnsname(kType), dnstype::PTR, dnsclass::IN, false)), std::runtime_error);
    // Questions that need no host records do not ask for them.
    EXPECT_TRUE(set.Answer(9, dnsquestion(dnsname(kEnum), dnstype::PTR, dnsclass::IN, false)));
}

// Answers share the set's records; a legacy answer carries its own variants of them, so
// neither kind of answer can change what the other (or a later answer) sends.
TEST_F(RecordSetTest, LegacyAnswersCarryTheirOwnVariantsAndLeaveTheSharedRecordsAlone) {
    const dnsrrset set = Make(0);
    const std::vector<dnsquestion> questions = {
        dnsquestion(dnsname(kType), dnstype::PTR, dnsclass::IN, false),
        dnsquestion(dnsname(kInst), dnstype::SRV, dnsclass::IN, false),
        dnsquestion(dnsname(kHost), dnstype::A, dnsclass::IN, false),
        dnsquestion(dnsname(kHost), dnstype::ANY, dnsclass::IN, false),
        dnsquestion(dnsname(kSub), dnstype::PTR, dnsclass::IN, false),
        dnsquestion(dnsname(kEnum), dnstype::PTR, dnsclass::IN, false),
    };
    for (const auto& q : questions) {
        SCOPED_TRACE(q.ToString());
        const auto before = set.Answer(2, q);
        // Asked for between two ordinary answers: if making the legacy variants altered the shared
        // records, the later answer would show it.
        const auto legacy = set.Answer(2, q, true);
        const auto after = set.Answer(2, q);
        ASSERT_TRUE(before && legacy && after);
        for (const MessageSection s : {Answers, Additional}) {
            EXPECT_EQ(Describe(*legacy, s), Describe(*before, s));
            ASSERT_EQ(after->SectionSize(s), before->SectionSize(s));
            for (size_t i = 0; i < before->SectionSize(s); ++i) {
                const auto shared = std::dynamic_pointer_cast<dnsresrecord>(before->GetRecord(s, i));
                const auto variant = std::dynamic_pointer_cast<dnsresrecord>(legacy->GetRecord(s, i));
                const auto again = std::dynamic_pointer_cast<dnsresrecord>(after->GetRecord(s, i));
                ASSERT_TRUE(shared && variant && again);
                // Compares pointers, not contents: the legacy answer must hold objects of its own.
                EXPECT_NE(shared, variant) << shared->ToString();
                EXPECT_TRUE(SameRecordData(*variant, *shared)) << variant->ToString();
                // Legacy resolvers get a short TTL and no cache-flush bit, because they do not
                // take part in keeping multicast caches current. The variant still remembers the
                // original bit in SavedCacheFlush.
                EXPECT_EQ(variant->Ttl(), 10u) << variant->ToString();
                EXPECT_FALSE(variant->CacheFlush()) << variant->ToString();
                EXPECT_EQ(variant->SavedCacheFlush(), shared->CacheFlush()) << variant->ToString();
                // The shared records keep their own TTLs and bits after the legacy answer.
                const bool host = shared->Type() == dnstype::A || shared->Type() == dnstype::AAAA ||
                                  shared->Type() == dnstype::SRV;
                EXPECT_EQ(again->Ttl(), host ? 120u : 4500u) << again->ToString();
                EXPECT_EQ(again->CacheFlush(), shared->Type() != dnstype::PTR) << again->ToString();
                EXPECT_FALSE(again->SavedCacheFlush()) << again->ToString();
            }
        }
    }
}

// The legacy host records are made from the records the source hands out now: new addresses
// (new records) are never answered with the old ones.
TEST_F(RecordSetTest, LegacyHostRecordsFollowTheSourceRecords) {
    // The set's callback returns this variable, so repeated calls hand out the same record objects
    // until it is assigned again. That differs from calling the environment directly, which builds
    // new records on each call.
    HostRecords current = _env.GetHostRecords(2);
    const dnsname local("local");
    const dnsname type = dnsname("_zel-qa._tcp") + local;
    const dnsrrset set(0, dnsname::FromLabel("Office PC") + type, type, {}, dnsname("myhost.local"), local, 8080, {},
                       [&current](uint32_t) { return current; });
    const dnsquestion q(dnsname(kHost), dnstype::A, dnsclass::IN, false);
    auto address = [&](const DnsMessage& m) {
        return std::dynamic_pointer_cast<dnsa>(m.GetRecord(Answers, 0))->GetAddress();
    };
    const auto first = set.Answer(2, q, true);
    EXPECT_EQ(address(*first), V4("198.18.0.1"));
    _env.addresses[2].v4 = V4("198.18.0.77");
    // Changing the address map alone has no effect on the set; this assignment gives it new record
    // objects. Legacy variants kept from the first answer must not be used for them.
    current = _env.GetHostRecords(2);
    const auto second = set.Answer(2, q, true);
    EXPECT_EQ(address(*second), V4("198.18.0.77"));
    EXPECT_EQ(std::dynamic_pointer_cast<dnsresrecord>(second->GetRecord(Answers, 0))->Ttl(), 10u);
    EXPECT_EQ(address(*set.Answer(2, q)), V4("198.18.0.77"));
}

TEST_F(RecordSetTest, TxtWellFormedness) {
    struct Case {
        std::string wire;
        bool ok;
    };
    // Each item is a length byte followed by that many characters, and the items must end exactly
    // at the end of the data. In the last row a length byte of 1 has nothing after it. Empty data
    // and a lone zero byte both pass.
    const std::vector<Case> cases = {
        {"", true},
        {std::string("\x00", 1), true},
        {"\x03" "a=1", true},
        {"\x05" "a=1", false},  // length byte past the end
        {"\x03" "a=1" "\x01", false},
    };
    for (const auto& c : cases) {
        auto txt = std::make_shared<dnstxt::Strings>();
        txt->push_back(std::make_shared<std::string>(c.wire));
        EXPECT_EQ(dnsrrset::TxtIsWellFormed(txt), c.ok) << c.wire.size();
    }
    EXPECT_TRUE(dnsrrset::TxtIsWellFormed({}));
}

// What a response built earlier may still carry: the records this set gives now, and nothing of
// a name it no longer holds.
TEST_F(RecordSetTest, GivesItsOwnRecordsAndNoneOfAnotherName) {
    const dnsrrset set = Make(0);
    const dnsname inst(kInst), type(kType), host(kHost), other("Other._zel-qa._tcp.local");
    // Every record of every answer and of its legacy variant.
    for (const bool legacy : {false, true}) {
        // These five questions together bring out the three PTRs, SRV, TXT, the addresses and both
        // NSECs.
        for (const auto& [name, qtype] : std::vector<std::pair<const char*, uint16_t>>{
                 {kType, dnstype::PTR}, {kEnum, dnstype::PTR}, {kInst, dnstype::ANY}, {kHost, dnstype::ANY}, {kSub, dnstype::PTR}}) {
            const auto response = set.Answer(2, dnsquestion(dnsname(name), qtype, dnsclass::IN, false), legacy);
            ASSERT_TRUE(response);
            for (const MessageSection section : {Answers, Additional}) {
                for (const auto& r : response->_sections[section]) EXPECT_TRUE(set.Gives(*r)) << r->ToString();
            }
        }
    }
    struct Case {
        const char* what;
        std::shared_ptr<dnsrecord> record;
        bool given;
    };
    // Gives does not compare everything. The SRV copy has a TTL of 10 instead of 120 and still
    // counts, and TXT and address records count by owner name even with other data. PTR records
    // are judged by their target as well, since other responders share the same owner names. The
    // SRV constructor takes its port in network order, hence htons.
    const std::vector<Case> cases = {
        {"a copy of the SRV", std::make_shared<dnssrv>(inst, dnsclass::IN, true, 10, 0, 0, htons(8080), host), true},
        {"a TXT of the instance with other data", std::make_shared<dnstxt>(inst, dnsclass::IN, true, 4500, "\x03v=2"), true},
        {"the SRV of another instance", std::make_shared<dnssrv>(other, dnsclass::IN, true, 120, 0, 0, htons(8080), host), false},
        {"the service PTR to another instance", std::make_shared<dnsptr>(type, dnsclass::IN, false, 4500, other), false},
        {"the subtype PTR to another instance", std::make_shared<dnsptr>(dnsname(kSub), dnsclass::IN, false, 4500, other), false},
        {"the enumeration PTR to another type",
         std::make_shared<dnsptr>(dnsname(kEnum), dnsclass::IN, false, 4500, dnsname("_http._tcp.local")), false},
        {"an address of another host", std::make_shared<dnsa>(dnsname("peer.local"), dnsclass::IN, true, 120, V4("198.18.0.9")), false},
        {"an address of our host", std::make_shared<dnsa>(host, dnsclass::IN, true, 120, V4("198.18.0.9")), true},
    };
    for (const auto& c : cases) EXPECT_EQ(set.Gives(*c.record), c.given) << c.what;

    // After a rename the old name's records are another name's.
    dnsrrset renamed = set;
    // Renaming a copy leaves the original set with its old records, which then serve as the
    // outdated ones. The SRV is owned by the instance name and the service PTR points to it, so
    // both go out of date; the enumeration PTR mentions only the type.
    renamed.SetInstance(other);
    EXPECT_FALSE(renamed.Gives(*set.Srv()));
    EXPECT_FALSE(renamed.Gives(*set.ServicePtr()));
    EXPECT_TRUE(renamed.Gives(*renamed.Srv()));
    EXPECT_TRUE(renamed.Gives(*set.EnumerationPtr())) << "the service type stays";
}

}  // namespace
}  // namespace tmdns::testing
