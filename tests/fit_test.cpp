// Every text of both windows fits its control, in every shipped language, at the scale this
// run is given (QT_SCALE_FACTOR: ctest runs it at 1, 1.5 and 2); and every control a screen
// reader reaches has a name.
#include "app/UpgradeDlg.h"
#include "res/Language.h"
#include "res/Texts.h"
#include "ui/qt/QtDialogHost.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QtTest>

namespace {

// Both tests below loop over this array, so a language added to the program is checked only once
// its code stands here too.
const char* const kLanguages[] = {"en", "de", "fr", "es", "pt_BR", "zh_CN"};

// What of window's controls is cut or hidden, one line each.
QStringList Cut(QWidget& window)
{
    // Holds the findings of every kind of control; the two checks in say are separate, so one
    // control can add two lines. A text that needs exactly what it has passes: 80 of 80 is fine,
    // 81 of 80 is reported.
    QStringList cut;
    const auto say = [&](QWidget* w, const QString& text, int need, int have) {
        if (need > have)
            cut << QString("\"%1\" needs %2 px, has %3").arg(text).arg(need).arg(have);
        if (!window.rect().contains(w->geometry()))
            cut << QString("\"%1\" lies outside the window").arg(text);
    };
    // The size hint counts the style's own margins as well as the text, so a label that only just
    // touches the frame is reported too.
    for (auto* b : window.findChildren<QPushButton*>())
        say(b, b->text(), b->sizeHint().width(), b->width());
    for (auto* l : window.findChildren<QLabel*>())
        if (!l->text().isEmpty())
            say(l, l->text(), l->sizeHint().width(), l->width());
    for (auto* g : window.findChildren<QGroupBox*>()) {
        // The title's own room: its text and the frame's indent on each side.
        const int need = g->fontMetrics().horizontalAdvance(g->title()) + 2 * g->fontMetrics().averageCharWidth() + 8;
        // With a title 90 px wide and an average character of 7 px, need is 90 + 14 + 8 = 112, so
        // a group box of 111 px is reported.
        say(g, g->title(), need, g->width());
    }
    for (auto* c : window.findChildren<QComboBox*>())
        for (int i = 0; i < c->count(); ++i) {
            // The closed box shows the chosen item beside its arrow.
            QStyleOptionComboBox option;
            // Takes over the box's size, font and state; without it the style would work out the
            // edit field of an empty rectangle.
            option.initFrom(c);
            const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, c);
            // Any item may become the chosen one, so each is measured against the field left
            // beside the arrow, not against the whole box.
            say(c, c->itemText(i), c->fontMetrics().horizontalAdvance(c->itemText(i)) + 4, field.width());
        }
    return cut;
}

}  // namespace

// Each slot builds a new host and dialog for every language, after lang::Use, so that no text of
// the language before is left in the window.
class FitTest : public QObject {
    Q_OBJECT
private slots:
    void everyTextFitsInEveryLanguage()
    {
        // Gathered over all languages and judged once at the end, so one run lists everything that
        // is cut.
        QStringList problems;
        for (const char* language : kLanguages) {
            lang::Use(language);
            QtDialogHost host;
            CUpgradeDlg dlg(&host);
            QDialog* window = host.Show(dlg);
            // Runs the event loop for a moment, so that pending layout and resize events are done
            // before anything is measured.
            QTest::qWait(20);
            for (const QString& p : Cut(*window))
                problems << QString("%1, dialog: %2").arg(language, p);
            // The help the message window opens with is read whole, without a scroll bar.
            auto* message = static_cast<QPlainTextEdit*>(host.Control(IDC_MESSAGE));
            // A plain text edit's document gives its height in lines, not pixels: 12 lines at a
            // spacing of 17 px need 204 px.
            const int needed = static_cast<int>(message->document()->size().height() * message->fontMetrics().lineSpacing());
            if (needed > message->viewport()->height())
                problems << QString("%1, message window: the help needs %2 px, has %3").arg(language).arg(needed).arg(message->viewport()->height());
            // Never shown: Cut judges the geometry as BuildFromTemplate leaves it.
            QDialog about(window);
            std::map<int, QWidget*> controls;
            BuildFromTemplate(kAboutDialogTemplate, &about, controls);
            for (const QString& p : Cut(about))
                problems << QString("%1, about: %2").arg(language, p);
            window->close();
        }
        // Comes before the check, because a failing QVERIFY2 returns at once and would leave the
        // last language set for the next test.
        lang::Use("");
        QVERIFY2(problems.isEmpty(), qPrintable("\n" + problems.join("\n")));
    }

    void everyControlHasAName()
    {
        for (const char* language : kLanguages) {
            lang::Use(language);
            QtDialogHost host;
            CUpgradeDlg dlg(&host);
            QDialog* window = host.Show(dlg);
            // Without an index this button stays hidden, and the visibility filter below would
            // pass over it.
            host.ShowControl(IDC_NEWEST_RELEASE, true);
            for (QWidget* w : window->findChildren<QWidget*>()) {
                // What takes no focus, such as a label, is not reached with the keyboard; a
                // progress bar takes none either, but is read out and so needs a name.
                if (w->focusPolicy() == Qt::NoFocus && !qobject_cast<QProgressBar*>(w))
                    continue;
                // Widgets with another parent are inner parts of a control, such as the viewport
                // of a text box; the control itself carries the name.
                if (!w->isVisibleTo(window) || w->parentWidget() != window)
                    continue;
                // A button is announced by its text when no name is set; for other controls an
                // empty accessible name counts as missing.
                const QString name = !w->accessibleName().isEmpty()          ? w->accessibleName()
                                     : qobject_cast<QAbstractButton*>(w) ? static_cast<QAbstractButton*>(w)->text()
                                                                          : QString();
                QVERIFY2(!name.isEmpty(), qPrintable(QString("%1: a %2 without a name").arg(language, w->metaObject()->className())));
            }
            // A name that is merely not empty could still be in the wrong language, so these two
            // are compared with their translation.
            QCOMPARE(host.Control(IDC_COM_PORT)->accessibleName(), QString::fromStdString(lang::Tr("Step1:Select right COM Port")));
            QCOMPARE(host.Control(IDC_MESSAGE)->accessibleName(), QString::fromStdString(lang::Tr("Message Window")));
            window->close();
        }
        lang::Use("");
    }
};

QTEST_MAIN(FitTest)
#include "fit_test.moc"
