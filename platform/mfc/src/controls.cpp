// The standard controls with the platform's behaviour, each a Window over a Qt widget: static
// text, push button, single- and multi-line edit, combo box, up-down control, progress bar.
#include <algorithm>
#include <limits>
#include <optional>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>

#include "runtime.h"
#include "window.h"

namespace kestrel::mfc::detail {

namespace {

// The text a static control shows: "&x" marks a mnemonic (shown without the ampersand) and
// "&&" is one ampersand, unless the control has SS_NOPREFIX.
QString DisplayText(std::u16string_view text, bool noPrefix) {
    QString shown = ToQt(text);
    if (noPrefix) {
        return shown;
    }
    QString result;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        // An ampersand is dropped and the character after it is copied unseen, so "A&&B" gives
        // "A&B" and "&Open" gives "Open". An ampersand at the very end has nothing to mark and
        // stays.
        if (shown[i] == u'&' && i + 1 < shown.size()) {
            ++i;
        }
        result += shown[i];
    }
    return result;
}

// A path that fits into `width` pixels: the whole path, else its start and its file name with
// an ellipsis between them, keeping as much of the start as fits (the platform's path ellipsis).
QString ElidePath(const QString& path, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(path) <= width) {
        return path;
    }
    const QString ellipsis(QChar(0x2026));
    const qsizetype slash = path.lastIndexOf(u'/');
    // The tail keeps its slash: for "/data/logs/file.txt" the last slash is at 10 and the tail is
    // the ellipsis followed by "/file.txt".
    const QString tail = ellipsis + path.mid(slash < 0 ? 0 : slash);
    // With no slash, or with one at position 0 alone, there is no folder part to shorten; with a
    // tail that is too wide by itself the loop below could not succeed. Both fall back to Qt's
    // plain middle ellipsis.
    if (slash <= 0 || metrics.horizontalAdvance(tail) > width) {
        return metrics.elidedText(path, Qt::ElideMiddle, width);
    }
    qsizetype keep = slash;
    // Characters go from the end of the folder part until the rest fits. The loop may reach 0,
    // which leaves the tail alone, and that was found to fit above.
    while (keep > 0 && metrics.horizontalAdvance(path.left(keep) + tail) > width) {
        --keep;
    }
    return path.left(keep) + tail;
}

// A label of one line that shortens its text with an ellipsis to its width: at the end, or
// in the middle of a path (SS_ENDELLIPSIS, SS_WORDELLIPSIS, SS_PATHELLIPSIS). The whole text
// is its tool tip while it is shortened.
class EllipsisLabel : public QLabel {
public:
    EllipsisLabel(bool path, QWidget* parent) : QLabel(parent), m_path(path) {}

    void SetFullText(const QString& text) {
        m_full = text;
        Elide();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        Elide();
    }

    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange) {
            Elide();
        }
    }

private:
    // Works from m_full and not from the text on show, so that a label which grows again gets back
    // what an earlier, narrower width cut off. It has to run after a change of text, width or
    // font.
    void Elide() {
        const QFontMetrics metrics(font());
        const int width = contentsRect().width();
        const QString shown = m_path ? ElidePath(m_full, metrics, width)
                                     : metrics.elidedText(m_full, Qt::ElideRight, width);
        setToolTip(shown == m_full ? QString() : m_full);
        if (text() != shown) {
            setText(shown);
        }
    }

    bool m_path;
    QString m_full;
};

// A static control is either a QFrame (lines, frames and rectangles) or a QLabel (text and icons).
// For a frame m_label and m_ellipsis both stay null, so code that touches the label has to check
// it first.
class StaticWindow : public Window {
public:
    StaticWindow(const DialogItem& item, HWND parent, QWidget* parentWidget)
        : Window(ControlClass::Static, parent, item.id, item.style, item.exStyle) {
        const DWORD type = item.style & SS_TYPEMASK;
        // Besides the line, frame and rectangle types, a sunken control no more than 2 units high
        // is drawn as a line: it has no room for text.
        if (type == SS_ETCHEDHORZ || type == SS_ETCHEDVERT || type == SS_ETCHEDFRAME ||
            type == SS_BLACKFRAME || type == SS_GRAYFRAME || type == SS_WHITEFRAME ||
            type == SS_BLACKRECT || type == SS_GRAYRECT || type == SS_WHITERECT ||
            ((item.style & SS_SUNKEN) && item.cy <= 2)) {
            auto* frame = new QFrame(parentWidget);
            frame->setFrameShape(type == SS_ETCHEDVERT ? QFrame::VLine
                                 : (type == SS_ETCHEDFRAME || type == SS_BLACKFRAME ||
                                    type == SS_GRAYFRAME || type == SS_WHITEFRAME)
                                     ? QFrame::Box
                                     : QFrame::HLine);
            frame->setFrameShadow(QFrame::Sunken);
            SetWidget(frame);
            return;
        }
        if (item.style & SS_ELLIPSISMASK) {
            m_ellipsis =
                new EllipsisLabel((item.style & SS_ELLIPSISMASK) == SS_PATHELLIPSIS, parentWidget);
            m_label = m_ellipsis;
        } else {
            m_label = new QLabel(parentWidget);
        }
        m_label->setTextFormat(Qt::PlainText);
        m_label->setAlignment((type == SS_CENTER  ? Qt::AlignHCenter
                               : type == SS_RIGHT ? Qt::AlignRight
                                                  : Qt::AlignLeft) |
                              Qt::AlignTop);
        // Text wraps for the three plain alignments alone. A label with an ellipsis style is one
        // line by definition, and wrapping would defeat the shortening to its width.
        m_label->setWordWrap(m_ellipsis == nullptr &&
                             (type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT));
        if (item.style & SS_SUNKEN) {
            m_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        }
        if (type == SS_ICON) {
            m_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            // A resource number of 0 means that the template names no icon; one can still come
            // later with STM_SETICON.
            if (item.resource != 0) {
                SetIcon(LoadIconW(nullptr, MAKEINTRESOURCEW(item.resource)));
            }
        }
        SetWidget(m_label);
        SetText(item.text == nullptr ? u"" : item.text);
    }

    // The base class gets the text as the program gave it, ampersands included, while the label
    // gets the form for display. A program that wants the raw text must therefore not take it from
    // the label.
    void SetText(std::u16string_view text) override {
        Window::SetText(text);
        if (m_ellipsis != nullptr) {
            m_ellipsis->SetFullText(DisplayText(text, (style & SS_NOPREFIX) != 0));
        } else if (m_label != nullptr && (style & SS_TYPEMASK) != SS_ICON) {
            // An icon control is left out because a QLabel shows either a pixmap or a text:
            // setting the text here would remove the icon.
            m_label->setText(DisplayText(text, (style & SS_NOPREFIX) != 0));
        }
    }

    // Hands back the icon that was set before, as STM_SETICON expects, and does not destroy it. On
    // a frame the handle is just recorded, since there is no label to draw it.
    HICON SetIcon(HICON icon) {
        const HICON previous = m_icon;
        m_icon = icon;
        if (m_label != nullptr) {
            m_label->setPixmap(IconFromHandle(icon).pixmap(32, 32));
        }
        return previous;
    }

    LRESULT Proc(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case STM_SETICON:
            return reinterpret_cast<LRESULT>(SetIcon(reinterpret_cast<HICON>(wParam)));
        case STM_GETICON:
            return reinterpret_cast<LRESULT>(m_icon);
        default:
            return Window::Proc(message, wParam, lParam);
        }
    }

private:
    QLabel* m_label = nullptr;
    EllipsisLabel* m_ellipsis = nullptr; // m_label when the text is shortened to fit
    HICON m_icon = nullptr;
};

class ButtonWindow : public Window {
public:
    ButtonWindow(const DialogItem& item, HWND parent, QWidget* parentWidget)
        : Window(ControlClass::Button, parent, item.id, item.style, item.exStyle) {
        m_button = new QPushButton(parentWidget);
        // Inside a QDialog an auto-default button becomes the default one as soon as it has the
        // focus. Turning that off leaves the choice to BS_DEFPUSHBUTTON, here and in BM_SETSTYLE.
        m_button->setAutoDefault(false);
        m_button->setDefault((item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
        SetWidget(m_button);
        SetText(item.text == nullptr ? u"" : item.text);
        QObject::connect(m_button, &QPushButton::clicked, &context, [this] { Notify(BN_CLICKED); });
    }

    void SetText(std::u16string_view text) override {
        Window::SetText(text);
        m_button->setText(ToQt(text));
    }

    LRESULT Proc(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case BM_CLICK:
            // The click goes through the widget, so it reaches BN_CLICKED by the same signal as a
            // user's click and before this message returns. A disabled button sends nothing.
            if (m_button->isEnabled()) {
                m_button->click();
            }
            return 0;
        case BM_SETSTYLE:
            // Replaces the button type bits alone; the window style bits such as WS_VISIBLE or
            // WS_TABSTOP survive whatever wParam carries.
            style = (style & ~BS_TYPEMASK) | (static_cast<DWORD>(wParam) & BS_TYPEMASK);
            m_button->setDefault((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
            return 0;
        case BM_GETCHECK:
            // The control is a plain push button without a check state, so the answer is fixed.
            return BST_UNCHECKED;
        default:
            return Window::Proc(message, wParam, lParam);
        }
    }

    QPushButton* Button() const { return m_button; }

private:
    QPushButton* m_button;
};

// Typing rules of an edit: ES_NUMBER takes digits only, and the text limit holds for typing
// (text set by the program is not limited, as on the platform).
class EditValidator : public QValidator {
public:
    EditValidator(bool digitsOnly, QObject* parent)
        : QValidator(parent), m_digitsOnly(digitsOnly) {}
    // The longest text that typing may produce, in UTF-16 units; EM_LIMITTEXT replaces it.
    int limit = 30000;

    // Answers Invalid and not Intermediate, which makes QLineEdit refuse the edit as a whole: with
    // digits only, pasting "12a" inserts nothing, not "12". Empty input is acceptable, so that the
    // field can be cleared.
    State validate(QString& input, int&) const override {
        if (m_digitsOnly) {
            for (QChar c : input) {
                if (c < u'0' || c > u'9') {
                    return Invalid;
                }
            }
        }
        return input.size() > limit ? Invalid : Acceptable;
    }

private:
    bool m_digitsOnly;
};

// One class for both kinds of edit: exactly one of m_line (single line) and m_multi (ES_MULTILINE)
// is set, and the methods branch on that. m_text holds the text in the program's form, with "\r\n"
// breaks; comparing the widget with it tells a real change from a mere signal.
class EditWindow : public Window {
public:
    EditWindow(const DialogItem& item, HWND parent, QWidget* parentWidget)
        : Window(ControlClass::Edit, parent, item.id, item.style, item.exStyle) {
        if (item.style & ES_MULTILINE) {
            // A rich-text view (with plain text only): it lays lines out at the pitch of the
            // control's font cell, as the platform's edit does.
            m_multi = new QTextEdit(parentWidget);
            m_multi->setAcceptRichText(false);
            m_multi->document()->setDocumentMargin(kFormattingMargin);
            m_multi->setReadOnly((item.style & ES_READONLY) != 0);
            // Either horizontal scrolling style turns wrapping off; without one, lines wrap at the
            // width of the view.
            m_multi->setLineWrapMode((item.style & (ES_AUTOHSCROLL | WS_HSCROLL))
                                         ? QTextEdit::NoWrap
                                         : QTextEdit::WidgetWidth);
            m_multi->setVerticalScrollBarPolicy((item.style & WS_VSCROLL) ? Qt::ScrollBarAlwaysOn
                                                                          : Qt::ScrollBarAlwaysOff);
            m_multi->setHorizontalScrollBarPolicy(
                (item.style & WS_HSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
            // Tab moves on to the next control instead of being typed into the text.
            m_multi->setTabChangesFocus(true);
            QObject::connect(m_multi, &QTextEdit::textChanged, &context, [this] { TextChanged(); });
            SetWidget(m_multi);
        } else {
            m_line = new QLineEdit(parentWidget);
            m_line->setReadOnly((item.style & ES_READONLY) != 0);
            m_line->setFrame((item.style & WS_BORDER) || (item.exStyle & WS_EX_CLIENTEDGE));
            m_line->setAlignment((item.style & ES_RIGHT)    ? Qt::AlignRight
                                 : (item.style & ES_CENTER) ? Qt::AlignHCenter
                                                            : Qt::AlignLeft);
            if (item.style & ES_PASSWORD) {
                m_line->setEchoMode(QLineEdit::Password);
            }
            // The validator exists for a single-line edit alone and is owned by the line edit.
            // m_validator stays null for a multi-line edit, so the limit messages test it.
            m_validator = new EditValidator((item.style & ES_NUMBER) != 0, m_line);
            m_line->setValidator(m_validator);
            QObject::connect(m_line, &QLineEdit::textChanged, &context, [this] { TextChanged(); });
            SetWidget(m_line);
        }
        if (item.style & ES_READONLY) {
            // A read-only edit takes the window's background colour for its text area, so that it
            // looks different from one that can be typed into.
            QPalette palette = Widget()->palette();
            palette.setColor(QPalette::Base, palette.color(QPalette::Window));
            Widget()->setPalette(palette);
        }
        // m_text is filled before the widget because the textChanged signal is connected by now:
        // when the widget gives back the same text, TextChanged sees no difference and sends no
        // EN_CHANGE during construction. A multi-line "a\r\nb" is shown as "a\nb" and read back as
        // "a\r\nb".
        m_text = item.text == nullptr ? u"" : item.text;
        SetWidgetText(m_text);
    }

    std::u16string Text() const override { return m_text; }

    // Setting the text it already has changes nothing and sends no EN_CHANGE.
    void SetText(std::u16string_view text) override {
        if (text == m_text) {
            return;
        }
        {
            // With the signals blocked TextChanged does not run, so a text set by the program
            // neither marks the edit as modified nor sends a second EN_CHANGE besides the one
            // below.
            QSignalBlocker block(Widget());
            SetWidgetText(text);
        }
        // Read back from the widget and not copied from the argument, since the widget's form may
        // differ: "a\nb" set on a multi-line edit becomes "a\r\nb". It comes before Notify so that
        // a handler asking for the text gets the new one.
        m_text = WidgetText();
        Notify(EN_CHANGE);
    }

    LRESULT Proc(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case WM_SETFONT:
            // The base class goes first because the pitch is computed from the font it has stored.
            // The text is then laid out again, since a pitch takes effect only through
            // SetWidgetText; with the signals blocked this does not count as a change.
            Window::Proc(message, wParam, lParam);
            if (m_multi != nullptr) {
                m_linePitch = CellPixels(font);
                QSignalBlocker block(m_multi);
                SetWidgetText(m_text);
            }
            return 0;
        case EM_LIMITTEXT: {
            // A limit of 0 asks for the largest one. The new limit does not cut text that is
            // already longer, and a multi-line edit keeps no limit at all.
            const int limit = wParam == 0 ? 0x7FFFFFFE : static_cast<int>(wParam);
            if (m_validator != nullptr) {
                m_validator->limit = limit;
            }
            return 0;
        }
        case EM_GETLIMITTEXT:
            return m_validator != nullptr ? m_validator->limit : 0x7FFFFFFE;
        case EM_SETSEL:
            // Going through INT_PTR keeps a wParam of -1 as -1, the value by which SetSelection
            // knows that the selection is to be removed.
            SetSelection(static_cast<int>(static_cast<INT_PTR>(wParam)), static_cast<int>(lParam));
            return 0;
        case EM_GETSEL: {
            const auto [start, end] = Selection();
            if (wParam != 0) {
                *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(start);
            }
            if (lParam != 0) {
                *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(end);
            }
            // The full positions go out through the two pointers; the packed return value has room
            // for 16 bits of each.
            return MAKELONG(start, end);
        }
        case EM_REPLACESEL: {
            // Unlike SetText, this leaves the signals on: the insertion replaces the selection,
            // and TextChanged then updates m_text, marks the edit as modified and sends EN_CHANGE.
            // In a single-line edit the validator can refuse the result, as with typing.
            const QString text = ToQt(reinterpret_cast<LPCWSTR>(lParam));
            if (m_line != nullptr) {
                m_line->insert(text);
            } else {
                m_multi->textCursor().insertText(
                    QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
            }
            return 0;
        }
        case EM_SETREADONLY:
            if (m_line != nullptr) {
                m_line->setReadOnly(wParam != 0);
            } else {
                m_multi->setReadOnly(wParam != 0);
            }
            style = wParam ? (style | ES_READONLY) : (style & ~ES_READONLY);
            return TRUE;
        case EM_GETLINECOUNT:
            return m_multi != nullptr ? m_multi->document()->blockCount() : 1;
        case EM_SETMODIFY:
            m_modified = wParam != 0;
            return 0;
        case EM_GETMODIFY:
            return m_modified ? TRUE : FALSE;
        default:
            return Window::Proc(message, wParam, lParam);
        }
    }

private:
    // Text as the program sees it: line breaks of a multi-line edit are "\r\n".
    std::u16string WidgetText() const {
        if (m_line != nullptr) {
            return FromQt(m_line->text());
        }
        QString text = m_multi->toPlainText();
        text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
        return FromQt(text);
    }

    void SetWidgetText(std::u16string_view text) {
        if (m_line != nullptr) {
            m_line->setText(ToQt(text));
        } else {
            QString shown = ToQt(text);
            shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            // Without a cell height the lines keep Qt's own spacing, and the document that is
            // already there can simply take the text.
            if (!m_linePitch) {
                m_multi->setPlainText(shown);
                return;
            }
            // Every line, also those typed later, at the pitch of the font's cell. The text goes
            // into a document of its own that the view takes once it is complete, so that it is
            // laid out once and not at every line; as with the platform's edit, new text cannot
            // be undone.
            QTextDocument* shownDocument = m_multi->document();
            auto* document = new QTextDocument(m_multi);
            // A new document starts with Qt's defaults, so the font, the wrapping and tab options
            // and the margin have to be carried over from the one it replaces.
            document->setDefaultFont(shownDocument->defaultFont());
            document->setDefaultTextOption(shownDocument->defaultTextOption());
            document->setDocumentMargin(shownDocument->documentMargin());
            QTextCursor cursor(document);
            QTextBlockFormat pitch;
            pitch.setLineHeight(*m_linePitch, QTextBlockFormat::FixedHeight);
            // The format has to be set before the text goes in: insertText starts a new block at
            // each line break and gives it the format of the current one.
            cursor.setBlockFormat(pitch);
            cursor.insertText(shown);
            document->clearUndoRedoStacks();
            // The view deletes the document it made itself when it takes another; one of ours
            // goes once the events that may still name it are done.
            const bool ours = shownDocument->parent() == m_multi;
            m_multi->setDocument(document);
            if (ours) {
                shownDocument->deleteLater();
            }
            m_multi->moveCursor(QTextCursor::Start);
        }
    }

    void TextChanged() {
        std::u16string now = WidgetText();
        // Qt also emits textChanged when nothing but the formatting changed, so the signal alone
        // is no proof of new text. m_text and m_modified are updated before Notify so that a
        // handler reads the new state.
        if (now == m_text) {
            return;
        }
        m_text = std::move(now);
        m_modified = true;
        Notify(EN_CHANGE);
    }

    void SetSelection(int start, int end) {
        const int length = static_cast<int>(WidgetText().size());
        // A start of -1 removes the selection and leaves the caret where it is, whatever the end
        // says.
        if (start == -1) {
            if (m_line != nullptr) {
                m_line->deselect();
            } else {
                QTextCursor cursor = m_multi->textCursor();
                cursor.clearSelection();
                m_multi->setTextCursor(cursor);
            }
            return;
        }
        // An end of -1 stands for the end of the text: 0 and -1 on a single-line "hello" select
        // from 0 to 5, the whole text.
        if (end == -1 || end > length) {
            end = length;
        }
        start = std::clamp(start, 0, length);
        if (m_line != nullptr) {
            m_line->setSelection(start, end - start);
        } else {
            QTextCursor cursor = m_multi->textCursor();
            cursor.setPosition(start);
            cursor.setPosition(end, QTextCursor::KeepAnchor);
            m_multi->setTextCursor(cursor);
        }
    }

    std::pair<int, int> Selection() const {
        if (m_line != nullptr) {
            // QLineEdit reports -1 as the start when nothing is selected, whereas EM_GETSEL wants
            // the caret position as both start and end.
            if (!m_line->hasSelectedText()) {
                return {m_line->cursorPosition(), m_line->cursorPosition()};
            }
            return {m_line->selectionStart(), m_line->selectionEnd()};
        }
        const QTextCursor cursor = m_multi->textCursor();
        return {cursor.selectionStart(), cursor.selectionEnd()};
    }

    QLineEdit* m_line = nullptr;
    // The platform's edit leaves a narrow margin around its text.
    static constexpr int kFormattingMargin = 2;

    QTextEdit* m_multi = nullptr;
    std::optional<int> m_linePitch; // of a font that gives its cell height
    EditValidator* m_validator = nullptr;
    // Set by changes that arrive through TextChanged, not by SetText; EM_SETMODIFY sets or clears
    // it.
    bool m_modified = false;
};

// The QComboBox itself holds the strings, the item data and the selection; the messages translate
// to it and check the index first. Changes that messages make to the list or the selection run
// with the widget's signals blocked.
class ComboWindow : public Window {
public:
    ComboWindow(const DialogItem& item, HWND parent, QWidget* parentWidget)
        : Window(ControlClass::ComboBox, parent, item.id, item.style, item.exStyle) {
        m_combo = new QComboBox(parentWidget);
        // The two lowest style bits hold the kind of combo box. A simple or drop-down box has a
        // text field to type in; a drop-down list offers its entries alone.
        m_combo->setEditable((item.style & 3) == CBS_DROPDOWN || (item.style & 3) == CBS_SIMPLE);
        m_combo->setCurrentIndex(-1);
        SetWidget(m_combo);
        // Qt emits activated for a choice made by the user and not for setCurrentIndex, so
        // CB_SETCURSEL sends no CBN_SELCHANGE. It also comes when the user picks the entry that
        // was already selected.
        QObject::connect(m_combo, qOverload<int>(&QComboBox::activated), &context, [this](int) {
            Notify(CBN_SELENDOK);
            Notify(CBN_SELCHANGE);
        });
    }

    // Read from the widget on each call, because the text follows both the selection and what is
    // typed into an editable box.
    std::u16string Text() const override { return FromQt(m_combo->currentText()); }

    LRESULT Proc(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case CB_ADDSTRING:
            // CBS_SORT affects this message alone: CB_INSERTSTRING puts its string where it is
            // told, sorted or not.
            return Insert((style & CBS_SORT) ? SortedIndex(reinterpret_cast<LPCWSTR>(lParam))
                                             : m_combo->count(),
                          reinterpret_cast<LPCWSTR>(lParam));
        case CB_INSERTSTRING: {
            const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
            // An index equal to the count is valid and appends; a negative one, usually -1,
            // appends as well.
            if (index > m_combo->count()) {
                return CB_ERR;
            }
            return Insert(index < 0 ? m_combo->count() : index, reinterpret_cast<LPCWSTR>(lParam));
        }
        case CB_DELETESTRING: {
            const int index = static_cast<int>(wParam);
            if (index < 0 || index >= m_combo->count()) {
                return CB_ERR;
            }
            QSignalBlocker block(m_combo);
            m_combo->removeItem(index);
            return m_combo->count();
        }
        case CB_RESETCONTENT: {
            QSignalBlocker block(m_combo);
            m_combo->clear();
            return CB_OKAY;
        }
        case CB_GETCOUNT:
            return m_combo->count();
        case CB_GETCURSEL:
            // Qt's value for no selection, -1, is also that of CB_ERR, so it needs no translation.
            return m_combo->currentIndex();
        case CB_SETCURSEL: {
            const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
            QSignalBlocker block(m_combo);
            if (index < 0 || index >= m_combo->count()) {
                // An index outside the list clears the selection and returns CB_ERR, also when the
                // caller passed -1 just to clear it.
                m_combo->setCurrentIndex(-1);
                return CB_ERR;
            }
            m_combo->setCurrentIndex(index);
            return index;
        }
        case CB_GETITEMDATA: {
            const int index = static_cast<int>(wParam);
            if (index < 0 || index >= m_combo->count()) {
                return CB_ERR;
            }
            // Insert stores a 0 with each string, so an entry whose data was never set reads as 0.
            return static_cast<LRESULT>(m_combo->itemData(index).value<qulonglong>());
        }
        case CB_SETITEMDATA: {
            const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
            if (index < 0 || index >= m_combo->count()) {
                return CB_ERR;
            }
            m_combo->setItemData(index, QVariant::fromValue(static_cast<qulonglong>(lParam)));
            return CB_OKAY;
        }
        case CB_GETLBTEXTLEN: {
            const int index = static_cast<int>(wParam);
            return index < 0 || index >= m_combo->count() ? CB_ERR
                                                          : m_combo->itemText(index).size();
        }
        case CB_GETLBTEXT: {
            const int index = static_cast<int>(wParam);
            if (index < 0 || index >= m_combo->count() || lParam == 0) {
                return CB_ERR;
            }
            // The caller's buffer must hold the text and its terminator, as its size is not
            // passed: a text of 5 units writes 6. CB_GETLBTEXTLEN gives the length without the
            // terminator.
            const std::u16string text = FromQt(m_combo->itemText(index));
            std::copy(text.begin(), text.end(), reinterpret_cast<LPWSTR>(lParam));
            reinterpret_cast<LPWSTR>(lParam)[text.size()] = 0;
            return static_cast<LRESULT>(text.size());
        }
        case CB_FINDSTRING:
        case CB_FINDSTRINGEXACT:
        case CB_SELECTSTRING: {
            const QString find = ToQt(reinterpret_cast<LPCWSTR>(lParam));
            const int count = m_combo->count();
            const int start = static_cast<int>(static_cast<INT_PTR>(wParam));
            // The search begins after the start entry, wraps round and looks at the start entry
            // last: with 4 entries and start 2 the order is 3, 0, 1, 2, and with start -1 it is 0,
            // 1, 2, 3. In an empty list the loop does not run, so the remainder by count is never
            // taken with 0.
            for (int n = 1; n <= count; ++n) {
                const int index = ((start < 0 ? -1 : start) + n) % count;
                const QString item = m_combo->itemText(index);
                // CB_FINDSTRINGEXACT needs the whole text to match; the other two messages accept
                // an entry that begins with the string. Case is ignored throughout.
                const bool match = message == CB_FINDSTRINGEXACT
                                       ? item.compare(find, Qt::CaseInsensitive) == 0
                                       : item.startsWith(find, Qt::CaseInsensitive);
                if (match) {
                    if (message == CB_SELECTSTRING) {
                        QSignalBlocker block(m_combo);
                        m_combo->setCurrentIndex(index);
                    }
                    return index;
                }
            }
            return CB_ERR;
        }
        case CB_SHOWDROPDOWN:
            if (wParam) {
                m_combo->showPopup();
            } else {
                m_combo->hidePopup();
            }
            return TRUE;
        case CB_GETDROPPEDSTATE:
            return m_combo->view() != nullptr && m_combo->view()->isVisible() ? TRUE : FALSE;
        default:
            return Window::Proc(message, wParam, lParam);
        }
    }

private:
    // A sorted list inserts a string after the entries that compare equal or lower, without
    // regard to case.
    int SortedIndex(LPCWSTR text) const {
        // Relies on the list being in order already: it stops at the first entry that compares
        // greater. Adding "pear" to "apple", "Pear" gives index 2, after its equal.
        const QString item = ToQt(text);
        int index = 0;
        while (index < m_combo->count() &&
               m_combo->itemText(index).compare(item, Qt::CaseInsensitive) <= 0) {
            ++index;
        }
        return index;
    }

    LRESULT Insert(int index, LPCWSTR text) {
        if (text == nullptr) {
            return CB_ERR;
        }
        // Read before the insertion, since afterwards the widget can no longer tell whether there
        // was a selection.
        const int selected = m_combo->currentIndex();
        QSignalBlocker block(m_combo);
        m_combo->insertItem(index, ToQt(text), QVariant::fromValue(qulonglong{0}));
        // Qt selects the first item of an empty list; the platform's list stays unselected.
        if (selected < 0) {
            m_combo->setCurrentIndex(-1);
        }
        return index;
    }

    QComboBox* m_combo;
};

// m_pos is the position the program sees and the bar repeats it. QProgressBar ignores a value
// outside its range, so SetRange and SetPos clamp m_pos before they pass it on.
class ProgressWindow : public Window {
public:
    ProgressWindow(const DialogItem& item, HWND parent, QWidget* parentWidget)
        : Window(ControlClass::Progress, parent, item.id, item.style, item.exStyle) {
        m_bar = new QProgressBar(parentWidget);
        m_bar->setTextVisible(false);
        m_bar->setRange(0, 100);
        m_bar->setValue(0);
        if (item.style & PBS_VERTICAL) {
            m_bar->setOrientation(Qt::Vertical);
        }
        SetWidget(m_bar);
    }

    LRESULT Proc(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case PBM_SETRANGE: {
            const LRESULT previous = MAKELONG(m_bar->minimum(), m_bar->maximum());
            // The two limits are signed 16-bit numbers; without the casts to short a low limit of
            // -10 would arrive as 65526.
            SetRange(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
            return previous;
        }
        case PBM_SETRANGE32: {
            const LRESULT previous = MAKELONG(m_bar->minimum(), m_bar->maximum());
            SetRange(static_cast<int>(static_cast<INT_PTR>(wParam)), static_cast<int>(lParam));
            return previous;
        }
        case PBM_GETRANGE: {
            if (lParam != 0) {
                auto* range = reinterpret_cast<PBRANGE*>(lParam);
                range->iLow = m_bar->minimum();
                range->iHigh = m_bar->maximum();
            }
            // A non-zero wParam asks for the low limit, zero for the high one, whether or not the
            // structure was filled.
            return wParam ? m_bar->minimum() : m_bar->maximum();
        }
        case PBM_SETPOS:
            return SetPos(static_cast<int>(static_cast<INT_PTR>(wParam)));
        case PBM_DELTAPOS:
            return SetPos(m_pos + static_cast<int>(static_cast<INT_PTR>(wParam)));
        case PBM_GETPOS:
            return m_pos;
        case PBM_SETSTEP: {
            const int previous = m_step;
            m_step = static_cast<int>(static_cast<INT_PTR>(wParam));
            return previous;
        }
        case PBM_STEPIT: {
            int next = m_pos + m_step;
            // Stepping past the end starts over from the beginning.
            if (next > m_bar->maximum()) {
                // The overshoot is carried over: in the range 0 to 100, position 95 with step 10
                // gives 105 and ends at 5. A step that lands exactly on 100 stays there.
                next = m_bar->minimum() + (next - m_bar->maximum());
            }
            return SetPos(next);
        }
        default:
            return Window::Proc(message, wParam, lParam);
        }
    }

private:
    void SetRange(int low, int high) {
        // A high limit below the low one is raised to it, which keeps the limits in the order that
        // std::clamp requires.
        m_bar->setRange(low, std::max(low, high));
        // A smaller range pulls the position in: 80 becomes 50 when the range changes to 0 to 50.
        // The value is set again because Qt resets the bar when its old value falls outside the
        // new range.
        m_pos = std::clamp(m_pos, m_bar->minimum(), m_bar->maximum());
        m_bar->setValue(m_pos);
    }

    int SetPos(int pos) {
        const int previous = m_pos;
        m_pos = std::clamp(pos, m_bar->minimum(), m_bar->maximum());
        m_bar->setValue(m_pos);
        return previous;
    }

    QProgressBar* m_bar;
    int m_pos = 0;
    // The distance of one PBM_STEPIT until PBM_SETSTEP changes it; a negative step moves back.
    int m_step = 10;
};

// The two arrows of an up-down control.
class ArrowPair : public QWidget {
public:
    ArrowPair(bool horizontal, QWidget* parent) : QWidget(parent) {
        auto* layout = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(this))
                                  : static_cast<QBoxLayout*>(new QVBoxLayout(this));
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        up = new QToolButton(this);
        down = new QToolButton(this);
        // "up" is the arrow for a step of +1 in both layouts: it points right and sits on the
        // right when horizontal, and is on top when vertical.
        up->setArrowType(horizontal ? Qt::RightArrow : Qt::UpArrow);
        down->setArrowType(horizontal ? Qt::LeftArrow : Qt::DownArrow);
        for (QToolButton* button : {up, down}) {
            // The control repeats a held arrow itself, with its acceleration.
            button->setAutoRepeat(false);
            // Pressing an arrow leaves the focus where it is, so the user can go on typing in the
            // buddy.
            button->setFocusPolicy(Qt::NoFocus);
            // Both buttons stretch and share the space, so they fill whatever size AttachBuddy or
            // the template gives the pair.
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        }
        if (horizontal) {
            layout->addWidget(down);
            layout->addWidget(up);
        } else {
            layout->addWidget(up);
            layout->addWidget(down);
        }
    }
    QToolButton* up;
    QToolButton* down;
};

// Declared ahead because BuddyKeys points to its control while the control holds a BuddyKeys by
// value. For the same reason eventFilter is defined after both classes.
class UpDownWindow;

// Arrow keys in the buddy step the up-down control (UDS_ARROWKEYS).
class BuddyKeys : public QObject {
public:
    explicit BuddyKeys(UpDownWindow* owner) : m_owner(owner) {}
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    UpDownWindow* m_owner;
};

// Arrow buttons (PressArrow, RepeatHeldArrow) and arrow keys (PressArrowKey) all end in Step,
// which reads the buddy, asks the parent, moves m_pos and writes the buddy again. The buddy is
// kept as a handle and looked up at each use, so a buddy that has been destroyed is noticed.
class UpDownWindow : public Window {
public:
    UpDownWindow(const DialogItem& item, HWND parent, QWidget* parentWidget)
        : Window(ControlClass::UpDown, parent, item.id, item.style, item.exStyle), m_keys(this) {
        m_arrows = new ArrowPair((item.style & UDS_HORZ) != 0, parentWidget);
        SetWidget(m_arrows);
        for (const auto& [button, direction] :
             {std::pair(m_arrows->up, +1), {m_arrows->down, -1}}) {
            // Connected to pressed and not to clicked, so that the first step comes when the mouse
            // goes down; the release merely stops the repeats.
            QObject::connect(button, &QToolButton::pressed, &context,
                             [this, direction = direction] { PressArrow(direction); });
            QObject::connect(button, &QToolButton::released, &context, [this] { m_repeat.stop(); });
        }
        // The timer fires once and is started again after each step. A slow handler in the parent
        // therefore delays the next repeat instead of letting repeats pile up.
        m_repeat.setSingleShot(true);
        QObject::connect(&m_repeat, &QTimer::timeout, &context,
                         [this] { RepeatHeldArrow(static_cast<DWORD>(m_held.elapsed())); });
    }

    ~UpDownWindow() override { DetachBuddyKeys(); }

    LRESULT Proc(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case UDM_SETRANGE:
            // The low word is the upper limit and the high word the lower one, both signed. The
            // upper may be below the lower, which turns the direction of the arrows round. The
            // position is not adjusted here; a later SetPos or Step brings it into the range.
            m_upper = static_cast<short>(LOWORD(lParam));
            m_lower = static_cast<short>(HIWORD(lParam));
            return 0;
        case UDM_GETRANGE:
            return MAKELONG(static_cast<short>(m_upper), static_cast<short>(m_lower));
        case UDM_SETRANGE32:
            m_lower = static_cast<int>(static_cast<INT_PTR>(wParam));
            m_upper = static_cast<int>(lParam);
            return 0;
        case UDM_GETRANGE32:
            if (wParam != 0) {
                *reinterpret_cast<int*>(wParam) = m_lower;
            }
            if (lParam != 0) {
                *reinterpret_cast<int*>(lParam) = m_upper;
            }
            return 0;
        case UDM_SETPOS:
            return SetPos(static_cast<short>(LOWORD(lParam)));
        case UDM_SETPOS32:
            return SetPos(static_cast<int>(lParam));
        case UDM_GETPOS: {
            // The buddy is read first, so a number typed there counts. If that fails the last
            // known position is returned, with 1 in the high word to say so.
            const bool ok = ReadBuddy();
            return MAKELONG(static_cast<short>(m_pos), ok ? 0 : 1);
        }
        case UDM_GETPOS32: {
            const bool ok = ReadBuddy();
            // The flag reports an error, so it is the opposite of ok.
            if (lParam != 0) {
                *reinterpret_cast<BOOL*>(lParam) = ok ? FALSE : TRUE;
            }
            return m_pos;
        }
        case UDM_SETBASE: {
            // Bases other than 10 and 16 are refused with 0, which cannot be mistaken for a
            // previous base.
            if (wParam != 10 && wParam != 16) {
                return 0;
            }
            const int previous = m_base;
            m_base = static_cast<int>(wParam);
            if (previous != m_base) {
                WriteBuddy();
            }
            return previous;
        }
        case UDM_GETBASE:
            return m_base;
        case UDM_SETBUDDY: {
            // Has to be read first, because SetUpDownBuddy ends in AttachBuddy, which overwrites
            // m_buddy.
            const HWND previous = m_buddy;
            SetUpDownBuddy(this, reinterpret_cast<HWND>(wParam));
            return reinterpret_cast<LRESULT>(previous);
        }
        case UDM_GETBUDDY:
            return reinterpret_cast<LRESULT>(m_buddy);
        case UDM_SETACCEL:
            // wParam is the number of entries. They must come sorted by time, since Increment
            // stops at the first one that is not yet due; with an empty table each step is 1.
            m_accel.assign(reinterpret_cast<UDACCEL*>(lParam),
                           reinterpret_cast<UDACCEL*>(lParam) + wParam);
            return TRUE;
        case UDM_GETACCEL: {
            const std::size_t n = std::min<std::size_t>(wParam, m_accel.size());
            if (lParam != 0) {
                std::copy_n(m_accel.begin(), n, reinterpret_cast<UDACCEL*>(lParam));
            }
            // Returns the size of the whole table even if fewer entries were copied, so a caller
            // can ask with a count of 0 and then provide enough room.
            return static_cast<LRESULT>(m_accel.size());
        }
        default:
            return Window::Proc(message, wParam, lParam);
        }
    }

    void AttachBuddy(HWND buddy) {
        // The old buddy gives up its key filter before the new one gets it; otherwise arrow keys
        // in the former buddy would go on stepping this control. A handle without a window just
        // detaches.
        DetachBuddyKeys();
        m_buddy = buddy;
        Window* window = FindWindow(buddy);
        if (window == nullptr || window->Widget() == nullptr) {
            return;
        }
        if (style & UDS_ARROWKEYS) {
            m_keyTarget = window->Widget();
            m_keyTarget->installEventFilter(&m_keys);
        }
        if (style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT)) {
            QRect rect = window->Widget()->geometry();
            // The arrows keep the width they have now, so the control needs its own geometry
            // before it is attached.
            const int width = m_arrows->width();
            if (style & UDS_ALIGNRIGHT) {
                // The width of the arrows is taken out of the buddy's rectangle. For a buddy at 10
                // with width 100 and arrows 16 wide, right() is 109, the arrows start at 94 and
                // the buddy keeps width 84, up to 93.
                m_arrows->setGeometry(rect.right() + 1 - width, rect.top(), width, rect.height());
                rect.setWidth(rect.width() - width);
            } else {
                m_arrows->setGeometry(rect.left(), rect.top(), width, rect.height());
                // setLeft leaves the right edge in place, so this narrows the buddy by the width
                // of the arrows.
                rect.setLeft(rect.left() + width);
            }
            window->Widget()->setGeometry(rect);
        }
    }

    // An arrow pressed: one step at once, then, while it is held, a step after the repeat
    // delay and every repeat interval.
    void PressArrow(int direction) {
        m_heldDirection = direction;
        m_held.start();
        // Step runs the parent's handlers, which may destroy this control. The handle is copied to
        // a local so that the check after it reads no member; the timer is started only if the
        // handle still leads to this object.
        const HWND self = hwnd;
        Step(direction * Increment(0));
        if (FindWindow(self) == this) {
            m_repeat.start(kRepeatDelayMs);
        }
    }

    // One repeat of the held arrow, heldMs after it was pressed: the step is the increment of
    // the last acceleration entry whose time has come.
    void RepeatHeldArrow(DWORD heldMs) {
        const HWND self = hwnd;
        Step(m_heldDirection * Increment(heldMs));
        if (FindWindow(self) == this) {
            m_repeat.start(kRepeatIntervalMs);
        }
    }

    // An arrow key in the buddy: the first press steps at once, and the keyboard's repeats of a
    // held key step by the acceleration table as a held arrow button does. The time held comes
    // from the events' time stamps (the window system's), else from the clock.
    void PressArrowKey(int direction, bool autoRepeat, quint64 timestamp) {
        // A repeat counts as a new press if its direction is not the one being held, for example
        // when the first press went to another control and m_keyDirection is still 0.
        if (!autoRepeat || direction != m_keyDirection) {
            m_keyDirection = direction;
            m_keyPressedAt = timestamp;
            m_keyHeld.start();
            Step(direction * Increment(0));
            return;
        }
        // A time stamp of 0 means there is none, and one earlier than the press would give a huge
        // difference after unsigned subtraction; both cases use the clock instead.
        const quint64 heldMs = timestamp != 0 && m_keyPressedAt != 0 && timestamp >= m_keyPressedAt
                                   ? timestamp - m_keyPressedAt
                                   : static_cast<quint64>(m_keyHeld.elapsed());
        // Capped at the largest DWORD, since a plain cast would wrap a longer time to a small one
        // and fall back to the first increments.
        Step(direction * Increment(static_cast<DWORD>(std::min<quint64>(heldMs, 0xFFFFFFFFu))));
    }

    // 0 matches neither direction, so the next arrow key event starts a new hold with the first
    // increment.
    void ReleaseArrowKey() { m_keyDirection = 0; }

    // One step of the arrows by delta: the position is first taken from the buddy's text,
    // then the parent is asked with UDN_DELTAPOS (a non-zero answer refuses the step), then
    // the position moves, wrapping or stopping at the ends.
    void Step(int delta) {
        if (style & WS_DISABLED) {
            return;
        }
        // A number typed into the buddy becomes the starting point of the step. The result is not
        // needed: if the text cannot be used, m_pos keeps the last good position.
        ReadBuddy();
        const bool reversed = m_upper < m_lower;
        NMUPDOWN notify{};
        notify.hdr.hwndFrom = hwnd;
        notify.hdr.idFrom = static_cast<UINT_PTR>(id);
        notify.hdr.code = UDN_DELTAPOS;
        notify.iPos = m_pos;
        // The up arrow moves towards m_upper. With the default limits, lower 100 and upper 0, that
        // is downwards: a delta of +1 becomes -1 and position 5 goes to 4.
        notify.iDelta = reversed ? -delta : delta;
        const HWND self = hwnd;
        // The parent gets a pointer to the structure and may change iDelta in it; the move below
        // uses the value it left there.
        const LRESULT refused =
            Dispatch(parent, WM_NOTIFY, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&notify));
        if (refused != 0 || FindWindow(self) != this) {
            return;
        }
        const int low = std::min(m_lower, m_upper);
        const int high = std::max(m_lower, m_upper);
        // Added in 64 bits, because near the ends of the int range the sum could overflow before
        // it is compared with the limits.
        long long next = static_cast<long long>(m_pos) + notify.iDelta;
        if (next > high) {
            // Wrapping goes to the opposite end and drops the overshoot: in 0 to 10, position 9
            // with a step of 5 gives 0, not 3.
            next = (style & UDS_WRAP) ? low : high;
        } else if (next < low) {
            next = (style & UDS_WRAP) ? high : low;
        }
        m_pos = static_cast<int>(next);
        // The buddy is written before the scroll messages go out, so a parent that reads its text
        // in the handler finds the new position.
        WriteBuddy();
        // The messages carry 16 bits of the position; a parent with a larger range has to ask with
        // UDM_GETPOS32.
        Dispatch(parent, (style & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL,
                 MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(m_pos)),
                 reinterpret_cast<LPARAM>(hwnd));
        Dispatch(parent, (style & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL,
                 MAKEWPARAM(SB_ENDSCROLL, static_cast<WORD>(m_pos)),
                 reinterpret_cast<LPARAM>(hwnd));
    }

private:
    // A held arrow repeats after the delay, then at the interval.
    static constexpr int kRepeatDelayMs = 500;
    static constexpr int kRepeatIntervalMs = 100;

    // The step after an arrow was held this long: the increment of the last table entry whose
    // time has come (the table is sorted by time), 1 before the first.
    int Increment(DWORD heldMs) const {
        int increment = 1;
        for (const UDACCEL& accel : m_accel) {
            // Multiplied in 64 bits so that a large nSec cannot wrap. With the default table 4900
            // ms gives 5, since 2000 has passed and 5000 has not, and 5000 ms gives 20.
            if (static_cast<ULONGLONG>(accel.nSec) * 1000 > heldMs) {
                break;
            }
            increment = static_cast<int>(accel.nInc);
        }
        return increment;
    }

    int SetPos(int pos) {
        const int previous = m_pos;
        // The limits may be stored in either order, and std::clamp needs the smaller one first.
        // The parent is not asked here, as UDN_DELTAPOS belongs to steps of the arrows.
        m_pos = std::clamp(pos, std::min(m_lower, m_upper), std::max(m_lower, m_upper));
        WriteBuddy();
        return previous;
    }

    // The buddy's text as the platform writes it: decimal with thousands separators unless
    // UDS_NOTHOUSANDS, hexadecimal as "0x" and at least four upper-case digits.
    void WriteBuddy() {
        if (!(style & UDS_SETBUDDYINT) || FindWindow(m_buddy) == nullptr) {
            return;
        }
        QString text;
        if (m_base == 16) {
            // The position is written as unsigned, padded to four digits: 255 becomes "0x00FF".
            text = QStringLiteral("0x%1")
                       .arg(static_cast<uint>(m_pos), 4, 16, QLatin1Char('0'))
                       .toUpper();
            // toUpper also raised the "x" of the prefix; this puts it back.
            text[1] = u'x';
        } else {
            text = QString::number(m_pos);
            if (!(style & UDS_NOTHOUSANDS)) {
                const bool negative = m_pos < 0;
                QString digits = negative ? text.mid(1) : text;
                // Commas go in from the right, so an insertion does not shift the places still to
                // come: "1234567" becomes "1234,567" and then "1,234,567". The sign is taken off
                // before, or "-123" would turn into "-,123".
                for (qsizetype i = digits.size() - 3; i > 0; i -= 3) {
                    digits.insert(i, u',');
                }
                text = negative ? u'-' + digits : digits;
            }
        }
        const std::u16string value = FromQt(text);
        Dispatch(m_buddy, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value.c_str()));
    }

    // Takes the position from the buddy's text; false if the text is not a position in range.
    bool ReadBuddy() {
        Window* buddy = FindWindow(m_buddy);
        if (buddy == nullptr) {
            return false;
        }
        QString text = ToQt(buddy->Text()).trimmed();
        bool ok = false;
        long long value = 0;
        if (m_base == 16) {
            if (text.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive)) {
                text = text.mid(2);
            }
            value = static_cast<long long>(text.toUInt(&ok, 16));
        } else {
            // Removes the separators that WriteBuddy puts in, so "1,234" reads back as 1234.
            text.remove(u',');
            value = text.toLongLong(&ok, 10);
        }
        // A number outside the range is refused, not clamped, and m_pos stays as it was: with 0 to
        // 100 and "250" in the buddy, the next step starts from the last good position.
        if (!ok || text.isEmpty() || value < std::min(m_lower, m_upper) ||
            value > std::max(m_lower, m_upper)) {
            return false;
        }
        m_pos = static_cast<int>(value);
        return true;
    }

    void DetachBuddyKeys() {
        // m_keyTarget is a QPointer and turns null when the buddy's widget is destroyed first, so
        // no filter is removed from a dead widget.
        if (m_keyTarget != nullptr) {
            m_keyTarget->removeEventFilter(&m_keys);
        }
        m_keyTarget = nullptr;
    }

    ArrowPair* m_arrows;
    BuddyKeys m_keys;
    QPointer<QWidget> m_keyTarget;
    HWND m_buddy = nullptr;
    int m_lower = 100; // the platform's default range runs from 100 down to 0
    int m_upper = 0;
    int m_pos = 0;
    int m_base = 10;
    // The common control's default acceleration: 1 at once, 5 after 2 s, 20 after 5 s.
    std::vector<UDACCEL> m_accel = {{0, 1}, {2, 5}, {5, 20}};
    QTimer m_repeat;
    QElapsedTimer m_held;
    int m_heldDirection = 0;
    // The arrow key held in the buddy (0: none), since its time stamp and by the clock.
    int m_keyDirection = 0;
    quint64 m_keyPressedAt = 0;
    QElapsedTimer m_keyHeld;
};

// Returning true swallows the event, so the buddy does not also act on Up and Down; other keys
// pass through to it.
bool BuddyKeys::eventFilter(QObject*, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) {
        return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Up && key->key() != Qt::Key_Down) {
        return false;
    }
    if (event->type() == QEvent::KeyRelease) {
        // While a key is held, the window system may send releases between the repeated presses.
        // Those are marked as auto-repeat and must not end the hold, or the acceleration would
        // start over with each repeat.
        if (!key->isAutoRepeat()) {
            m_owner->ReleaseArrowKey();
        }
        return true;
    }
    m_owner->PressArrowKey(key->key() == Qt::Key_Up ? +1 : -1, key->isAutoRepeat(),
                           key->timestamp());
    return true;
}

} // namespace

// Builds the control for the template item and then gives its widget the geometry, visibility,
// enabled state and focus policy in one place, so the classes above need not do it. The caller
// owns the returned window.
std::unique_ptr<Window> CreateControl(const DialogItem& item, HWND parent, QWidget* parentWidget,
                                      const QRect& rect) {
    std::unique_ptr<Window> window;
    switch (item.kind) {
    case ControlClass::Static:
        window = std::make_unique<StaticWindow>(item, parent, parentWidget);
        break;
    case ControlClass::Button:
        window = std::make_unique<ButtonWindow>(item, parent, parentWidget);
        break;
    case ControlClass::Edit:
        window = std::make_unique<EditWindow>(item, parent, parentWidget);
        break;
    case ControlClass::ComboBox:
        window = std::make_unique<ComboWindow>(item, parent, parentWidget);
        break;
    case ControlClass::UpDown:
        window = std::make_unique<UpDownWindow>(item, parent, parentWidget);
        break;
    case ControlClass::Progress:
        window = std::make_unique<ProgressWindow>(item, parent, parentWidget);
        break;
    }
    QWidget* widget = window->Widget();
    QRect geometry = rect;
    if (item.kind == ControlClass::ComboBox) {
        // The template's height is that of the dropped-down list; the box is one line high.
        geometry.setHeight(widget->sizeHint().height());
    }
    widget->setGeometry(geometry);
    // Comes after the geometry, so that the widget does not show up first at Qt's default place.
    widget->setVisible((item.style & WS_VISIBLE) != 0);
    widget->setEnabled((item.style & WS_DISABLED) == 0);
    if (item.kind == ControlClass::Static || item.kind == ControlClass::UpDown ||
        item.kind == ControlClass::Progress) {
        widget->setFocusPolicy(Qt::NoFocus);
    } else {
        // Without WS_TABSTOP the control is skipped by the Tab key but still takes the focus when
        // clicked.
        widget->setFocusPolicy((item.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
    }
    return window;
}

void SetUpDownBuddy(Window* upDown, HWND buddy) {
    // A null pointer or a window of another kind fails the cast and is ignored.
    if (auto* control = dynamic_cast<UpDownWindow*>(upDown)) {
        control->AttachBuddy(buddy);
    }
}

void RepeatHeldUpDownArrow(Window* upDown, DWORD heldMs) {
    // Steps in the direction of the last PressArrow for a hold time given by the caller instead of
    // the control's clock, and starts the repeat timer again if the control survives the step.
    if (auto* control = dynamic_cast<UpDownWindow*>(upDown)) {
        control->RepeatHeldArrow(heldMs);
    }
}

} // namespace kestrel::mfc::detail
