// The certificate questions on the desktop backend (Qt's offscreen platform): the
// fingerprints a person compares are set so that they line up byte for byte.
#include <QAbstractButton>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include "agent/ApplianceTrust.h"
#include "platform/desktop/WrappingLabel.h"
#include "tests/desktop/DesktopFixture.h"

namespace gantrel {
namespace {

using test::DesktopTest;

// Hands each alert to the Qt user interface and keeps what it was asked to show.
struct RecordingUserInterface final : platform::UserInterface {
    std::unique_ptr<platform::UserInterface> shown;
    std::vector<platform::AlertSpec> asked;
    std::optional<size_t> runModalAlert(const platform::AlertSpec& alert) override {
        asked.push_back(alert);
        return shown->runModalAlert(alert);
    }
};

// A fingerprint's line as the label lays it out: where each of its characters starts,
// from the line's left edge, and where the last one ends.
struct ShownLine {
    QString text;
    std::vector<qreal> columns;
};

// What a question shows below its title: the text as the person reads it, and the
// fingerprint lines in it.
struct ShownQuestion {
    QString text;
    std::vector<ShownLine> fingerprintLines;
};

ShownQuestion informativeTextOf(QMessageBox* box) {
    ShownQuestion shown;
    auto* label = box->findChild<platform::WrappingLabel*>(QStringLiteral("alertInformativeText"));
    if (!label) return shown;
    // The text as the label lays it out at its width and paints it.
    const QTextDocument* document = label->document();
    shown.text = document->toPlainText();
    static const QRegularExpression fingerprint(QStringLiteral("^[0-9A-F]{2}(:[0-9A-F]{2}){7}$"));
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const QString text = block.text().mid(line.textStart(), line.textLength());
            if (!fingerprint.match(text).hasMatch()) continue;
            ShownLine shownLine{text, {}};
            for (int c = 0; c <= text.size(); ++c)
                shownLine.columns.push_back(line.cursorToX(line.textStart() + c) - line.x());
            shown.fingerprintLines.push_back(shownLine);
        }
    }
    return shown;
}

TEST_F(DesktopTest, CertificateQuestionsSetFingerprintsInAFixedPitchSoTheyLineUp) {
    auto recording = std::make_unique<RecordingUserInterface>();
    RecordingUserInterface* user = recording.get();
    recording->shown = std::move(platform::backend().ui);
    platform::backend().ui = std::move(recording);

    // Digits against letters: a proportional font sets them at other widths.
    const std::string host = "fingerprints.appliance.test";
    const std::string trustedBefore(64, '1');
    const std::string offered = "abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcd";

    // The first question is answered Trust, so that the second one shows both.
    std::vector<ShownQuestion> questions;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        questions.push_back(informativeTextOf(box));
        const QString answer = questions.size() == 1 ? "Trust" : "Don't Trust";
        for (QAbstractButton* button : box->buttons())
            if (button->text() == answer) button->click();
    });
    poll.start(10);
    const bool answered = runOnWorker([&] {
        ApplianceTrust::trustCertificate(host, trustedBefore);
        ApplianceTrust::trustCertificate(host, offered);
    });
    poll.stop();
    ASSERT_TRUE(answered);

    ASSERT_EQ(questions.size(), 2u);
    ASSERT_EQ(user->asked.size(), 2u);
    EXPECT_EQ(questions[0].fingerprintLines.size(), 4u);
    ASSERT_EQ(questions[1].fingerprintLines.size(), 8u) << "the new and the trusted one";
    // What the person sees, whatever the font database says of the font's pitch (Qt
    // counts some monospace fonts as proportional): each character of every line starts
    // where the same character of every other line does, and the lines end together.
    const ShownLine& first = questions[1].fingerprintLines.front();
    for (size_t q = 0; q < questions.size(); ++q) {
        SCOPED_TRACE(q);
        EXPECT_EQ(questions[q].text.toStdString(), user->asked[q].informativeText)
            << "the words are the alert's own";
        for (const ShownLine& line : questions[q].fingerprintLines) {
            SCOPED_TRACE(line.text.toStdString());
            ASSERT_EQ(line.columns.size(), first.columns.size());
            for (size_t i = 0; i < line.columns.size(); ++i)
                EXPECT_NEAR(line.columns[i], first.columns[i], 0.01)
                    << "column " << i << ": " << first.text.toStdString();
        }
    }
}

}  // namespace
}  // namespace gantrel
