// The card charge shared by the order queue and the pages: the card check
// before contact, what each gateway receives, the reply log and the journal,
// and one charge at a time.

#include "orders_fixture.h"

#include "kv/atomic_file.h"

#include <QLocale>

#include <clocale>
#include <sys/stat.h>

using namespace kiostar;
using namespace kiostar::orders;
using kv::fakes::Behaviour;
using kv::payment::Outcome;

namespace {

using test::ChargerTest;

// Permission bits of a file, or 0 when stat fails, so a missing file never compares equal to 0600.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

} // namespace

// The check uses a fixed date so the expiry cases do not move with the clock: on 15 December 2026,
// 12/26 is still valid and 11/26 has expired.
TEST_F(ChargerTest, CardCheckRefusesBeforeContact)
{
    const struct {
        const char* number;
        const char* month;
        const char* year;
        bool ok;
    } cases[] = {
        {"4111111111111111", "12", "26", true},        // valid through the end of this month
        {"4111-1111-1111-1111", "1", "2031", true},
        {"378282246310005", "05", "30", true},         // 15 digits
        {"4111111111111112", "3", "31", false},        // check digit
        {"41111111110", "3", "31", false},             // 11 digits
        {"41111111111111111111", "3", "31", false},    // 20 digits
        {"4111111111111111", "0", "31", false},
        {"4111111111111111", "13", "31", false},
        {"4111111111111111", "11", "26", false},       // expired last month
        {"4111111111111111", "3", "25", false},
        {"4111111111111111", "x", "31", false},
        {"4111111111111111", "3", "", false},
        {"4111111111111111", "-3", "31", false},
        {"4111 1111 1111 111a", "3", "31", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number + std::string(" ") + c.month + "/" + c.year);
        CardChargeInput in = input();
        in.ccNumber = c.number;
        in.ccMonth = c.month;
        in.ccYear = c.year;
        // CardCheckProblem returns an empty text when the card passes.
        EXPECT_EQ(CardCheckProblem(in, QDate(2026, 12, 15)).isEmpty(), c.ok);
    }

    // The peer would approve anything, so any request that reached it would show up in
    // peer.requests(); the end of the test proves none did.
    peer.setHandler([](const auto&) { return kv::fakes::nvpGatewayAnswer('1', "approved"); });
    // For each gateway id, a wrong check digit fails with kVerifyText and charge number 0, meaning
    // no journal number was drawn, and a zero amount is refused with kAmountNotPositive.
    for (int id : {1, 2, 73}) {
        CardChargeInput in = input();
        in.ccNumber = "4111111111111112";
        const CardChargeResult r = charge(record(1, id, "m"), in);
        EXPECT_EQ(r.result.outcome, Outcome::Failed);
        EXPECT_EQ(r.statusText, kVerifyText);
        EXPECT_EQ(r.charge, 0u);
        in = input();
        in.totalCents = 0;
        EXPECT_EQ(charge(record(1, id, "m"), in).result.text, kv::payment::kAmountNotPositive);
    }
    // Gateways without a protocol here: no contact either.
    for (int id : {0, 10, 30, 42, 72, 74})
        EXPECT_EQ(charge(record(1, id, "m"), input()).result.text, kv::payment::kNotAvailable) << id;
    // No request and an empty journal: a refusal before contact leaves no trace.
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(journalText(), "") << "nothing sent, nothing journalled";
}

// Under a German locale, default formatting writes 12,50; the amounts sent must keep their decimal
// point whatever the process locale is.
TEST_F(ChargerTest, WhatEachGatewayReceivesWhateverTheLocale)
{
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Restore puts the C library and Qt default locales back when the test leaves, so later tests
    // run in the old locale.
    struct Restore {
        std::string locale;
        ~Restore()
        {
            std::setlocale(LC_ALL, locale.c_str());
            QLocale::setDefault(QLocale::c());
        }
    } restore{saved};

    // The handler answers by path: the XML endpoint gets an XML approval, nvp paths get an ACK,
    // and everything else gets an approval in the remaining form.
    peer.setHandler([](const kv::fakes::RecordedRequest& r) {
        if (r.path == "/payxml/process.trans")
            return kv::fakes::xmlGatewayAnswer("Approved");
        if (r.path.find("nvp") != std::string::npos)
            return Behaviour::reply("ACK=Success&TRANSACTIONID=DP1");
        return kv::fakes::nvpGatewayAnswer('1', "approved");
    });
    GatewayRecord nvp = record(1, 2, "an-login");
    nvp.AddSpecialField = true;
    // SpecialField is split at its first '=', so the value keeps its own '='.
    nvp.SpecialField = "x_partner=PayPal=1";
    CardChargeInput in = input();
    EXPECT_TRUE(charge(nvp, in).result.approved());
    const auto& sent = peer.requests().back();
    EXPECT_EQ(sent.path, "/live/transact.dll");
    EXPECT_EQ(sent.field("x_amount"), "12.50");
    EXPECT_EQ(sent.field("x_login"), "an-login");
    EXPECT_EQ(sent.field("x_tran_key"), "pw+an-login");
    EXPECT_EQ(sent.field("x_card_num"), "4111111111111111");
    // The same expiry is sent as 0331 here and as 032031 in the XML body below, and the amount as
    // 12.50 here and 1250 there.
    EXPECT_EQ(sent.field("x_exp_date"), "0331");
    EXPECT_EQ(sent.field("x_partner"), "PayPal=1") << "split at the first '='";
    EXPECT_EQ(sent.field("x_invoice_num").rfind("INV7-2", 0), 0u);

    EXPECT_TRUE(charge(record(1, 73, "10011"), in).result.approved());
    EXPECT_NE(peer.requests().back().body.find("amt=\"1250\""), std::string::npos);
    EXPECT_NE(peer.requests().back().body.find("exp=\"032031\""), std::string::npos);

    // Test mode: each protocol's own test endpoint, and live again after.
    charger->setTestMode(true);
    EXPECT_TRUE(charge(record(1, 1, "api"), in).result.approved());
    EXPECT_EQ(peer.requests().back().path, "/sandbox/nvp");
    EXPECT_EQ(peer.requests().back().field("AMT"), "12.50");
    EXPECT_TRUE(charge(nvp, in).result.approved());
    EXPECT_EQ(peer.requests().back().path, "/test/transact.dll");
    charger->setTestMode(false);
    EXPECT_TRUE(charge(record(1, 1, "api"), in).result.approved());
    EXPECT_EQ(peer.requests().back().path, "/live/nvp");
    // Five requests: two before test mode, two in it and one after.
    EXPECT_EQ(peer.requests().size(), 5u);
    // After an approval the last status line is kCompletedText.
    EXPECT_EQ(statusLine.back(), kCompletedText);
}

TEST_F(ChargerTest, ReplyLogAndJournalHoldNoCardCodeOrPassword)
{
    // The peer quotes the card number with blanks and the password in its reply; neither the file
    // log, the journal nor the in-memory reply log may hold them or the code 987.
    peer.script({Behaviour::reply("2|1|2|Card 4111 1111 1111 1111 declined, key pw+m|||Y|0|"),
                 kv::fakes::xmlGatewayAnswer("Not Approved")});
    EXPECT_EQ(charge(record(1, 2, "m"), input()).result.outcome, Outcome::Declined);
    EXPECT_EQ(statusLine.back(), kDeclinedText);
    charger->setTestMode(true);
    EXPECT_EQ(charge(record(1, 73, "m"), input()).result.outcome, Outcome::Declined);

    const std::string log = kv::test::slurp(dir.file("result.txt"));
    const std::string journal = journalText();
    for (const std::string& text : {log, journal, charger->replyLog().join('\n').toStdString()}) {
        EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << text;
        EXPECT_EQ(text.find("4111 1111"), std::string::npos) << text;
        EXPECT_EQ(text.find("987"), std::string::npos) << text;
        EXPECT_EQ(text.find("pw+m"), std::string::npos) << text;
    }
    // Only the last four digits survive, behind asterisks, and the XML request is logged with pwd
    // masked.
    EXPECT_NE(log.find("Text: Card ************1111 declined"), std::string::npos) << log;
    EXPECT_NE(log.find("REQUEST: <protocol ver=\"4.0\" pgid=\"m\" pwd=\"****\""), std::string::npos) << log;
    EXPECT_NE(log.find("RESPONSE: "), std::string::npos) << log;
    EXPECT_NE(log.find("_______________________________"), std::string::npos);
    // Both files must end up readable and writable by the owner alone.
    EXPECT_EQ(modeOf(dir.file("result.txt")), 0600u);
    EXPECT_EQ(modeOf(dir.file("PaymentJournal.log")), 0600u);
    // The first charge of a fresh journal is #1; its send line carries the masked card and the
    // account, and its outcome line carries the decline code.
    EXPECT_NE(journal.find(" #1 send source=queue order=0 id=2 amount=12.50 card=************1111 account=ACC-7"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find(" #1 declined code=2"), std::string::npos) << journal;
    EXPECT_NE(journal.find(" #2 declined"), std::string::npos) << journal;
}

// Each of four answers must come out as Unknown: a hanging peer, a connection closed after the
// request, an unreadable reply and a held-for-review answer. Each makes exactly one request and
// leaves an unknown line under its own charge number.
TEST_F(ChargerTest, UnknownOutcomesAreJournalledAndToldToTheCustomer)
{
    for (const Behaviour& b : {Behaviour::hang(), Behaviour::closeAfterRequest(), Behaviour::garbage(),
                               kv::fakes::nvpGatewayAnswer('4', "held for review")}) {
        const size_t before = peer.requests().size();
        peer.script({b});
        const CardChargeResult r = charge(record(1, 2, "m"), input());
        EXPECT_EQ(r.result.outcome, Outcome::Unknown) << r.result.text;
        EXPECT_EQ(r.statusText, kUnknownOutcomeText);
        EXPECT_EQ(peer.requests().size(), before + 1);
        EXPECT_NE(journalText().find(" #" + std::to_string(r.charge) + " unknown"), std::string::npos);
    }
}

// onRequest runs as each request arrives; if answered lags behind the request count minus one, a
// charge reached the peer before the last one ended. Answers are delayed 100 ms so that any
// overlap would show.
TEST_F(ChargerTest, OneChargeAtATimeInTheOrderAsked)
{
    int answered = 0;
    std::vector<std::string> invoices;
    peer.onRequest = [&](const kv::fakes::RecordedRequest& r) {
        EXPECT_EQ(static_cast<size_t>(answered), peer.requests().size() - 1) << "a charge started before the last ended";
        invoices.push_back(r.field("x_invoice_num").substr(0, 4));
    };
    peer.setHandler([](const auto&) { return kv::fakes::nvpGatewayAnswer('1', "approved").delayed(100); });
    // Three charges are asked for at once without waiting, and invoices records the order in which
    // the peer saw them.
    for (const char* invoice : {"AAA-", "BBB-", "CCC-"}) {
        CardChargeInput in = input();
        in.invoice = invoice;
        charger->ProcessCreditCard(record(1, 2, "m"), in, [&](const CardChargeResult& r) {
            EXPECT_TRUE(r.result.approved());
            ++answered;
        });
    }
    // runEventsUntil keeps the event loop running for up to 30 seconds until all three callbacks
    // have run.
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return answered == 3; }, 30000));
    EXPECT_EQ(invoices, (std::vector<std::string>{"AAA-", "BBB-", "CCC-"}));
}

TEST_F(ChargerTest, ChargesLeftOpenByAStopAreMarkedAtTheNextStart)
{
    // The terminal stopped after the send line (killed mid-charge) and after
    // an approval it had not fulfilled yet.
    journal.reset();
    // #7 stopped at send and #8 at approved, so two charges are left open; #9 has its decline and
    // needs nothing.
    const std::string before = "2026-12-15T04:00:00Z #7 send source=pages order=0 id=2 amount=12.50\n"
                               "2026-12-15T04:00:01Z #8 send source=queue order=3 id=2 amount=5.00\n"
                               "2026-12-15T04:00:02Z #8 approved code=1\n"
                               "2026-12-15T04:00:03Z #9 send source=queue order=4 id=2 amount=5.00\n"
                               "2026-12-15T04:00:04Z #9 declined code=2\n";
    ASSERT_TRUE(kv::writeFileAtomic(dir.file("PaymentJournal.log"), before, 0600));
    PaymentJournal again(journalPath());
    ASSERT_TRUE(again.open());
    ASSERT_EQ(again.leftOpen().size(), 2u);
    const std::string text = journalText();
    // The old text stays byte for byte at the start: open only appends.
    EXPECT_EQ(text.rfind(before, 0), 0u) << "appended only";
    EXPECT_NE(text.find("#7 unknown"), std::string::npos);
    EXPECT_NE(text.find("#8 unfulfilled"), std::string::npos);
    EXPECT_EQ(text.find("#9 unknown"), std::string::npos);
    // The highest number read is 9, so the next is 10.
    EXPECT_EQ(again.nextCharge(), 10u);
    // The third open sees unknown for #7 and unfulfilled for #8 as their last events, so nothing
    // is left open any more.
    PaymentJournal third(journalPath());
    ASSERT_TRUE(third.open());
    EXPECT_TRUE(third.leftOpen().empty()) << "marked once";
}

// A peer may quote what it was sent in any encoding; none of it reaches the
// reply log or the journal. The input's number is 4111 1111 1111 1111, its
// code 987 and the merchant password "Sec!ret pw&=1".
TEST_F(ChargerTest, QuotedCardDataIsMaskedInEveryEncoding)
{
    // Each reply quotes the number, the code or the password in another form: blanks, tabs,
    // underscores, percent-encoding, character references, form fields, XML escaping or plain
    // text.
    const char* const quoted[] = {
        "card 4111  1111  1111  1111 refused",                        // two blanks
        "card 4111\t1111\t1111\t1111 refused",                        // tabs
        "card 4111_1111_1111_1111 refused",                           // underscores
        "card %34%31%31%31%31%31%31%31%31%31%31%31%31%31%31%31",       // every digit encoded
        "card &#52;&#49;&#49;&#49;&#49;&#49;&#49;&#49;&#49;&#49;&#49;&#49;&#49;&#49;&#49;&#49;",
        "card &#x34;111 1111 1111 1111",
        "x_card_code=987&x_login=m",
        "cvv=\"987\"",
        "x_tran_key=Sec%21ret+pw%26%3D1",                             // form-encoded
        "x_tran_key=Sec%21ret%20pw%26%3D1",                           // percent-encoded as sent
        "pwd=\"Sec!ret pw&amp;=1\"",                                  // XML-escaped
        "key Sec!ret pw&=1 is wrong",
    };
    GatewayRecord r = record(1, 2, "m");
    r.Password = "Sec!ret pw&=1";
    for (const char* text : quoted) {
        SCOPED_TRACE(text);
        peer.script({Behaviour::reply(std::string("2|1|2|") + text + "|||Y|0|")});
        EXPECT_EQ(charge(r, input()).result.outcome, Outcome::Declined);
        for (const std::string& kept : {kv::test::slurp(dir.file("result.txt")), journalText()}) {
            // Fragments are searched as well as whole values, so a secret that is only partly
            // masked still fails the test.
            for (const char* secret : {"4111", "%34%31", "&#52;&#49;", "987", "Sec", "ret+pw", "ret pw", "ret%20pw"})
                EXPECT_EQ(kept.find(secret), std::string::npos) << secret << " in\n" << kept;
        }
    }
    // What was not sent stays readable: a transaction id holding the code's
    // digits, the amount.
    peer.script({Behaviour::reply("2|1|2|declined 12.50 ref 19870|||Y|0|")});
    // A reference that merely contains 987, and the amount, are kept as they are: masking follows
    // what was sent, not every run of those digits.
    charge(r, input());
    EXPECT_NE(kv::test::slurp(dir.file("result.txt")).find("declined 12.50 ref 19870"), std::string::npos);
}

// A card number typed into the account or the description reaches the XML request's cref field,
// which joins the two with " : "; the logged request must mask both down to their last four
// digits.
TEST_F(ChargerTest, TheXmlRequestLineIsScrubbedLikeEveryLine)
{
    peer.script({kv::fakes::xmlGatewayAnswer("Not Approved")});
    charger->setTestMode(true);
    CardChargeInput in = input();
    in.account = "5500 0000 0000 0004";            // a card number typed as the account name
    in.description = "plan 4012888888881881";      // and one in a plan's description
    EXPECT_EQ(charge(record(1, 73, "m"), in).result.outcome, Outcome::Declined);
    const std::string log = kv::test::slurp(dir.file("result.txt"));
    EXPECT_NE(log.find("REQUEST: "), std::string::npos) << log;
    for (const char* whole : {"5500 0000", "401288888888"})
        EXPECT_EQ(log.find(whole), std::string::npos) << log;
    EXPECT_NE(log.find("cref=\"************0004 : plan ************1881\""), std::string::npos) << log;
}

TEST_F(ChargerTest, JournalReadAtStartSurvivesATornLineAndBadNumbers)
{
    journal.reset();
    // First case: #6 is closed and the torn "#7 send sour" still counts as a send, giving one open
    // charge and 8 as next. Second: "#-1" is skipped, so numbering starts at 1. Third: both huge
    // numbers pass kMaxCharge and are dropped, so next follows #5.
    struct Case {
        const char* what;
        std::string before;
        size_t leftOpen;
        uint64_t next;
    } cases[] = {
        {"a torn last line: the line closing it is not glued to it",
         "2026-12-15T04:00:00Z #6 send source=pages id=2\n2026-12-15T04:00:01Z #6 declined code=2\n"
         "2026-12-15T04:00:02Z #7 send sour",
         1, 8},
        {"#-1 does not wrap the numbers", "2026-12-15T04:00:00Z #-1 send source=pages id=2\n", 0, 1},
        {"a number past the range is damage",
         "2026-12-15T04:00:00Z #5 send id=2\n2026-12-15T04:00:00Z #5 declined\n"
         "2026-12-15T04:00:01Z #18446744073709551615 send id=2\n"
         "2026-12-15T04:00:01Z #99999999999999999999999 send id=2\n",
         0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kv::writeFileAtomic(dir.file("PaymentJournal.log"), c.before, 0600));
        {
            PaymentJournal again(journalPath());
            ASSERT_TRUE(again.open());
            EXPECT_EQ(again.leftOpen().size(), c.leftOpen) << journalText();
            EXPECT_EQ(again.nextCharge(), c.next);
            // A send followed by its decline under the new number closes it, so the reopen below
            // must find nothing open.
            ASSERT_TRUE(again.append(c.next, "send", {{"id", "2"}}));
            ASSERT_TRUE(again.append(c.next, "declined", {}));
        }
        // The new lines start on a line of their own and are read as
        // written: nothing is open at the next start, and numbers go on.
        const std::string text = journalText();
        // open added a newline after a torn last line, so the expected prefix is the old text
        // ending in exactly one newline.
        const std::string kept = c.before.back() == '\n' ? c.before : c.before + "\n";
        EXPECT_EQ(text.rfind(kept, 0), 0u) << text;
        PaymentJournal third(journalPath());
        ASSERT_TRUE(third.open());
        EXPECT_TRUE(third.leftOpen().empty()) << text;
        // The reopen reads c.next as the highest number and goes one past it.
        EXPECT_EQ(third.nextCharge(), c.next + 1);
    }
}
