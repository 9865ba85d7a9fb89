// Dialog templates and the controls the pages use: static text, edit field, push
// button, progress bar and list view, each a Qt widget behind a window handle.
#include "ui-qt.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <cmath>
#include <cwchar>
#include <map>
#include <mutex>

namespace lw::ui {

namespace {

// Answers the two text queries for a control from its stored string. Both go through FromQt, so
// the length and the copied characters are counted in wchar_t, not in QString's UTF-16 units. For
// another message it sets *handled to false, which leaves the answer to the caller.
LRESULT TextMessage(QString& text, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
    *handled = true;
    switch (message) {
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(FromQt(text).GetLength());
    case WM_GETTEXT: {
        auto* buf = reinterpret_cast<wchar_t*>(lParam);
        // A size of zero is turned away before the subtraction below, where wParam - 1 would wrap
        // to a huge count.
        if (!buf || wParam == 0)
            return 0;
        const std::wstring s = FromQt(text).str();
        // wParam counts the terminator too: "hello" into a buffer of 4 copies "hel", ends it with
        // a null and returns 3.
        std::size_t n = std::min<std::size_t>(s.size(), wParam - 1);
        std::wmemcpy(buf, s.c_str(), n);
        buf[n] = L'\0';
        return static_cast<LRESULT>(n);
    }
    default:
        *handled = false;
        return 0;
    }
}

// Fonts and texts common to every control.
class ControlWindow : public NativeWindow {
public:
    using NativeWindow::NativeWindow;
    // The stored text is replaced first and TextChanged called after it, so an override reads the
    // new text and brings its widget into line. Messages unknown here and to TextMessage return 0.
    LRESULT DefProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case WM_SETTEXT:
            text = ToQt(reinterpret_cast<const wchar_t*>(lParam));
            TextChanged();
            return TRUE;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(font);
        case WM_SETFONT: {
            QFont f;
            // A handle that LookupFont does not know leaves the old font in place, both in the
            // field and on the widget.
            if (LookupFont(reinterpret_cast<HFONT>(wParam), &f)) {
                font = reinterpret_cast<HFONT>(wParam);
                widget->setFont(f);
                // lParam is the message's redraw flag.
                if (lParam)
                    widget->update();
            }
            return 0;
        }
        default: {
            bool handled = false;
            LRESULT r = TextMessage(text, message, wParam, lParam, &handled);
            return handled ? r : 0;
        }
        }
    }
    // Hook for derived controls, called once `text` holds the new string.
    virtual void TextChanged() {}
    // What a screen reader reads for a control named by its text: the text shown now.
    void NameFromText() {
        if (!nameFollowsText)
            return;
        QString name = ForDisplay(text);
        name.replace(QLatin1Char('\n'), QLatin1Char(' '));
        // Setting the same text again leaves the name alone, so no change is reported for it.
        if (widget->accessibleName() != name)
            widget->setAccessibleName(name); // tells assistive technologies of the change
    }
    QString text;
    // False when the template names the control apart from its text ("..." is
    // "Browse for a folder").
    bool nameFollowsText = true;
};

class StaticWindow : public ControlWindow {
public:
    StaticWindow(QLabel* label, int id) : ControlWindow(Kind::Static, label, id), label(label) {}
    // The label gets the display form while `text` keeps the string as given, so WM_GETTEXT
    // returns what was set.
    void TextChanged() override {
        label->setText(ForDisplay(text));
        NameFromText();
    }
    QLabel* label;
};

// Tells the parent as a Windows control does: the id in the low word, the code in the high word,
// the control's handle in lParam. The id is cut to 16 bits, so -1 arrives as 0xFFFF.
void Notify(NativeWindow* w, UINT code) {
    SendMessageW(w->parent, WM_COMMAND,
                 MAKEWPARAM(static_cast<WORD>(w->id), static_cast<WORD>(code)),
                 reinterpret_cast<LPARAM>(w->handle));
}

class EditWindow : public ControlWindow {
public:
    EditWindow(QLineEdit* edit, int id) : ControlWindow(Kind::Edit, edit, id), edit(edit) {
        nameFollowsText = false; // its text is its value, not its name
    }
    // What the user types lives in the QLineEdit and does not reach `text` by itself, so the copy
    // is refreshed just before a query reads it.
    LRESULT DefProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_GETTEXT || message == WM_GETTEXTLENGTH)
            text = edit->text();
        return ControlWindow::DefProc(message, wParam, lParam);
    }
    void TextChanged() override {
        {
            // The field's own signals are silent while the text is set. The block ends before
            // Notify, so whatever the parent does in answer to EN_CHANGE runs with the signals
            // working again.
            QSignalBlocker block(edit);
            edit->setText(text);
        }
        // The field tells its parent before SetWindowText returns, changed or not.
        Notify(this, EN_CHANGE);
    }
    QLineEdit* edit;
};

class ButtonWindow : public ControlWindow {
public:
    ButtonWindow(QPushButton* button, int id) : ControlWindow(Kind::Button, button, id) {}
    LRESULT DefProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // The base class puts the new font on the widget first; the label is then fitted again
        // with that font.
        LRESULT r = ControlWindow::DefProc(message, wParam, lParam);
        if (message == WM_SETFONT)
            FitButtonLabel(Button(), Button()->font());
        return r;
    }
    void TextChanged() override {
        // FitButtonLabel is given just the button and a font, so the new text has to be on the
        // button before the call.
        Button()->setText(text);
        FitButtonLabel(Button(), Button()->font());
        NameFromText();
    }
    QPushButton* Button() const { return static_cast<QPushButton*>(widget); }
};

// Declared ahead because the bar's constructor calls it, while its body needs ProgressWidget and
// ProgressAccessible complete.
void InstallProgressAccessibility();

// Takes its range and position as atomic stores from any thread and paints them
// on the next frame, so a worker's progress never waits for the user interface.
class ProgressWidget : public QWidget {
public:
    // The interface factory is installed before the bar exists in full, so it is in place when an
    // assistive technology first asks about the bar.
    explicit ProgressWidget(QWidget* parent) : QWidget(parent) {
        InstallProgressAccessibility();
        m_timer.setInterval(30);
        // Every 30 ms the timer folds position and limits into one key and repaints when it
        // differs from the last one. With the range 0 to 100, position 0 gives 100 and position 1
        // gives 2 ^ 100 = 102. Many stores between two ticks cost one repaint and one
        // accessibility event, both on the user-interface thread.
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            long long key = (static_cast<long long>(pos.load()) << 1) ^ upper.load() ^
                            (static_cast<long long>(lower.load()) << 40);
            if (key != m_painted) {
                m_painted = key;
                update();
                if (QAccessible::isActive()) {
                    QAccessibleValueChangeEvent event(this, Percent());
                    QAccessible::updateAccessibility(&event);
                }
            }
        });
        m_timer.start();
        setAccessibleName(QStringLiteral("Progress"));
    }
    // Raw 32-bit values as the messages bring them. Fraction reads them as unsigned, so a negative
    // int here stands for a length of 2^31 or more.
    std::atomic<int> lower{0}, upper{100}, pos{0};

    // How far the bar has got, 0 to 1. Unsigned, so that lengths near 2^32 still count.
    double Fraction() const {
        // With limits 0 and 4,000,000,000 and position 1,000,000,000 the result is 0.25, although
        // the upper limit is stored as a negative int. The differences are taken as doubles, so a
        // position below the lower limit comes out negative and is clamped to 0. An empty or
        // reversed range gives 0 and avoids dividing by zero.
        double lo = static_cast<unsigned>(lower.load()), hi = static_cast<unsigned>(upper.load());
        double at = static_cast<unsigned>(pos.load());
        return hi > lo ? std::clamp((at - lo) / (hi - lo), 0.0, 1.0) : 0.0;
    }
    // Cut, not rounded: 99.9 percent reads as 99, and 100 appears once the position has reached
    // the upper limit.
    int Percent() const { return static_cast<int>(Fraction() * 100); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QStyleOptionProgressBar opt;
        opt.initFrom(this);
        opt.minimum = 0;
        // The style's fields are ints, which a range near 2^32 would not fit, so the bar is drawn
        // on a fixed scale of 10000. That is also finer than whole percents on a wide bar.
        opt.maximum = 10000;
        opt.progress = static_cast<int>(Fraction() * 10000);
        opt.textVisible = false;
        // Without it, styles fill the bar from the bottom up.
        opt.state |= QStyle::State_Horizontal;
        style()->drawControl(QStyle::CE_ProgressBar, &opt, &p, this);
    }

private:
    QTimer m_timer;
    // Differs from the key of the starting values (100), so the first tick paints and reports the
    // bar.
    long long m_painted = -1;
};

// What assistive technologies learn of the bar: a progress bar, and its value in percent.
class ProgressAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ProgressAccessible(ProgressWidget* bar)
        : QAccessibleWidget(bar, QAccessible::ProgressBar) {}
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override {
        // The cast holds because the factory below makes this interface for a ProgressWidget and
        // nothing else.
        return static_cast<ProgressWidget*>(widget())->Percent();
    }
    void setCurrentValue(const QVariant&) override {} // read-only, as a progress bar is
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 0; }
};

void InstallProgressAccessibility() {
    // The static's initializer runs once, so further bars do not install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
            // ProgressWidget has no Q_OBJECT, so Qt's own class name and qobject_cast could not
            // tell it from a plain QWidget. For other objects the factory returns nullptr, and Qt
            // looks elsewhere.
            auto* bar = dynamic_cast<ProgressWidget*>(object);
            return bar ? new ProgressAccessible(bar) : nullptr;
        });
        return true;
    }();
    (void)installed;
}

class ProgressWindow : public NativeWindow {
public:
    ProgressWindow(ProgressWidget* bar, int id) : NativeWindow(Kind::Progress, bar, id), bar(bar) {}
    // In DefProc these four messages touch nothing but the bar's atomics, so they can be answered
    // on the sending thread. WM_GETFONT reads a plain member and is left out; a message added here
    // must keep to the atomics too.
    bool HandlesOffThread(UINT message) const override {
        return message == PBM_SETPOS || message == PBM_SETRANGE32 || message == PBM_GETPOS ||
               message == PBM_GETRANGE;
    }
    LRESULT DefProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case PBM_SETRANGE32: {
            // The old limits are packed into two 16-bit words, lower in the low one: 0 and 100
            // give 100 << 16. A limit above 65535 keeps its low 16 bits here; PBM_GETRANGE returns
            // it whole.
            LRESULT old = MAKEWPARAM(static_cast<WORD>(bar->lower.load()),
                                     static_cast<WORD>(bar->upper.load()));
            bar->lower.store(static_cast<int>(wParam));
            bar->upper.store(static_cast<int>(lParam));
            return old;
        }
        case PBM_SETPOS:
            // Stores the new position and fetches the old one in a single atomic step, so two
            // senders cannot both get the same old value.
            return bar->pos.exchange(static_cast<int>(wParam));
        case PBM_GETPOS:
            return bar->pos.load();
        case PBM_GETRANGE:
            // A nonzero wParam asks for the lower limit, zero for the upper.
            return wParam ? bar->lower.load() : bar->upper.load();
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(font);
        default:
            return 0;
        }
    }
    ProgressWidget* bar;
};

// ---- The system image list: file-type icons by MIME type ----
std::mutex g_iconMutex;
// Icons are only appended, so an index once handed out keeps its meaning. g_iconMutex guards this
// list and the map below.
std::vector<QIcon> g_icons;
std::map<QString, int> g_iconIndex;
// A token rather than a pointer to a list: SHGetFileInfoW hands it out, and SetImageList
// recognises it by comparison.
HIMAGELIST const kSystemSmallIcons = reinterpret_cast<HIMAGELIST>(std::uintptr_t{0x51C0});

// Finds or adds the icon of a MIME type. The lock covers both the search and the append, so two
// threads asking for the same new type get one entry and the same index.
int IconIndexFor(const QString& mimeName) {
    std::lock_guard lock(g_iconMutex);
    auto it = g_iconIndex.find(mimeName);
    if (it != g_iconIndex.end())
        return it->second;
    QMimeDatabase db;
    QMimeType type = db.mimeTypeForName(mimeName);
    // The theme's icon for the exact type is tried first, then its generic one; a theme with
    // neither leaves it to the widget style's file or folder icon.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull())
        icon = QApplication::style()->standardIcon(mimeName == QLatin1String("inode/directory")
                                                       ? QStyle::SP_DirIcon
                                                       : QStyle::SP_FileIcon);
    int index = static_cast<int>(g_icons.size());
    g_icons.push_back(icon);
    g_iconIndex.emplace(mimeName, index);
    return index;
}

QIcon IconAt(int index) {
    // The icon is copied out under the lock, since an append on another thread may move the
    // vector's contents. An index out of range gives an empty icon.
    std::lock_guard lock(g_iconMutex);
    return index >= 0 && index < static_cast<int>(g_icons.size())
               ? g_icons[static_cast<std::size_t>(index)]
               : QIcon();
}

// The check state the page was last told of, against which itemChanged tells a click on the box
// from other changes to the row.
constexpr int kCheckedRole = Qt::UserRole + 1;
// An item's text as given, kept apart from the text shown (which has no lone surrogates).
constexpr int kTextRole = Qt::UserRole + 2;

class ListViewWindow : public ControlWindow {
public:
    ListViewWindow(QTreeWidget* tree, int id)
        : ControlWindow(Kind::ListView, tree, id), tree(tree) {
        QObject::connect(tree, &QTreeWidget::itemChanged, tree, [this](QTreeWidgetItem* item, int) {
            // Only a change of the check box is a state change worth telling the page about.
            bool checked = item->checkState(0) == Qt::Checked;
            if (item->data(0, kCheckedRole).toBool() == checked)
                return;
            // This call raises itemChanged again. The nested call finds the stored and the shown
            // state equal and returns, which is why the state is recorded before anyone is told.
            item->setData(0, kCheckedRole, checked);
            ListItemCheckChanged(this->tree, item);
            // State image 2 is a checked box and 1 an unchecked one, so checking row 3 sends index
            // 3 with new image 2 and old image 1.
            NotifyChanged(this->tree->indexOfTopLevelItem(item), checked ? 2 : 1, checked ? 1 : 2);
        });
        QObject::connect(tree, &QTreeWidget::currentItemChanged, tree,
                         [this](QTreeWidgetItem* now, QTreeWidgetItem*) {
                             ListCurrentItemChanged(this->tree, now);
                             if (now)
                                 NotifyChanged(this->tree->indexOfTopLevelItem(now), 0, 0);
                         });
    }
    // Sends LVN_ITEMCHANGED to the page. The structure lives on this stack frame, so the receiver
    // may use the pointer during the message and not after it. Image 2 becomes 2 << 12, or 0x2000,
    // in the state fields.
    void NotifyChanged(int index, UINT newImage, UINT oldImage) {
        NMLISTVIEW nm{};
        nm.hdr.hwndFrom = handle;
        nm.hdr.idFrom = static_cast<UINT_PTR>(id);
        nm.hdr.code = LVN_ITEMCHANGED;
        nm.iItem = index;
        nm.uChanged = LVIF_STATE;
        nm.uNewState = INDEXTOSTATEIMAGEMASK(newImage);
        nm.uOldState = INDEXTOSTATEIMAGEMASK(oldImage);
        SendMessageW(parent, WM_NOTIFY, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&nm));
    }
    QTreeWidgetItem* Item(int index) const {
        return index >= 0 && index < tree->topLevelItemCount() ? tree->topLevelItem(index)
                                                               : nullptr;
    }
    QTreeWidget* tree;
    // InsertItem reads this for each new row, and the state calls consult it for check boxes.
    DWORD extendedStyle = 0;
    // True while the system image list is attached; without it InsertItem ignores the image index
    // it is given.
    bool icons = false;
};

// Gives nullptr for an unknown handle or another kind of control; the kind test is what makes the
// cast valid. The CListCtrl methods below then answer with 0, FALSE, -1 or an empty string.
ListViewWindow* AsListView(HWND h) {
    NativeWindow* w = Lookup(h);
    return w && w->kind == Kind::ListView ? static_cast<ListViewWindow*>(w) : nullptr;
}

// ---- Templates ----
std::map<int, DialogTemplate> LoadTemplates() {
    std::map<int, DialogTemplate> out;
    QFile file(QStringLiteral(":/res/templates.json"));
    // Without the resource the map stays empty, and FindTemplate then returns nullptr for any id.
    if (!file.open(QIODevice::ReadOnly))
        return out;
    QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonObject dialogs = root.value(QStringLiteral("dialogs")).toObject();
    for (auto it = dialogs.begin(); it != dialogs.end(); ++it) {
        QJsonObject d = it.value().toObject();
        DialogTemplate t;
        t.id = it.key().toInt();
        t.caption = d.value(QStringLiteral("caption")).toString();
        // Size and rectangles are in dialog units and become pixels in CreatePageWindow. An absent
        // element reads as 0, since QJsonArray::at gives an undefined value beyond the end.
        QJsonArray size = d.value(QStringLiteral("size")).toArray();
        t.cx = size.at(0).toInt();
        t.cy = size.at(1).toInt();
        for (const QJsonValue& v : d.value(QStringLiteral("controls")).toArray()) {
            QJsonObject c = v.toObject();
            ControlTemplate ct;
            ct.kind = c.value(QStringLiteral("kind")).toString();
            // A control without an id gets -1, and CreatePageWindow then leaves its object name
            // empty.
            ct.id = c.value(QStringLiteral("id")).toInt(-1);
            ct.text = c.value(QStringLiteral("text")).toString();
            QJsonArray r = c.value(QStringLiteral("rect")).toArray();
            ct.x = r.at(0).toInt();
            ct.y = r.at(1).toInt();
            ct.cx = r.at(2).toInt();
            ct.cy = r.at(3).toInt();
            ct.align = c.value(QStringLiteral("align")).toString(QStringLiteral("left"));
            const QJsonArray styles = c.value(QStringLiteral("style")).toArray();
            for (const QJsonValue& s : styles) {
                if (s.toString() == QLatin1String("border"))
                    ct.border = true;
                if (s.toString() == QLatin1String("tabstop"))
                    ct.tabStop = true;
            }
            ct.accessibleName = c.value(QStringLiteral("name")).toString();
            t.controls.push_back(ct);
        }
        out.emplace(t.id, t);
    }
    return out;
}

struct BaseUnits {
    double cx; // the average character width
    int cy;    // the character height
};

BaseUnits DialogBaseUnits() {
    QFontMetricsF fm(DialogFont());
    // The average width of the alphabet, as dialog units have always been measured,
    // but kept exact: a scalable font's average is rarely a whole pixel, and cutting
    // it to one (7.4 to 7) narrows every control by up to a seventh, enough to wrap
    // a template's line of text into the control below it.
    double width = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The string has 52 letters: a total advance of 384.8 pixels gives an average of 7.4.
    return {width / 52, QFontMetrics(DialogFont()).height()};
}

} // namespace

// The templates are read on the first call and not changed afterwards, so the returned pointer
// stays good while the program runs.
const DialogTemplate* FindTemplate(int id) {
    static const std::map<int, DialogTemplate> templates = LoadTemplates();
    auto it = templates.find(id);
    return it == templates.end() ? nullptr : &it->second;
}

// Four horizontal units make one average character width: at 7.4 pixels, 42 units are 77.7 and
// round to 78.
int DluX(int dlu) {
    return static_cast<int>(std::lround(dlu * DialogBaseUnits().cx / 4));
}
// Eight vertical units make one character height, and the added 4 rounds to the nearest pixel: at
// height 15, 9 units give (135 + 4) / 8 = 17.
int DluY(int dlu) {
    return (dlu * DialogBaseUnits().cy + 4) / 8;
}

// Builds a page and its controls from a template and returns the page's handle. The page is
// registered first because each control is registered under that handle. Qt's parent links own the
// widgets, while Register takes over the NativeWindow objects.
HWND CreatePageWindow(const DialogTemplate& tmpl, QWidget* parent, HWND parentHandle) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("page%1").arg(tmpl.id));
    page->setFixedSize(DluX(tmpl.cx), DluY(tmpl.cy));
    HWND pageHandle =
        Register(std::make_unique<NativeWindow>(Kind::Page, page, tmpl.id), parentHandle);
    QWidget* previous = nullptr;
    for (const ControlTemplate& c : tmpl.controls) {
        // Edges, not sizes, are converted, so that controls that meet in the template
        // meet on the screen, neither overlapping nor a pixel apart.
        QRect rect(QPoint(DluX(c.x), DluY(c.y)),
                   QPoint(DluX(c.x + c.cx) - 1, DluY(c.y + c.cy) - 1));
        std::unique_ptr<NativeWindow> window;
        QWidget* widget = nullptr;
        if (c.kind == QLatin1String("static")) {
            auto* label = new QLabel(page);
            label->setWordWrap(true);
            label->setAlignment(
                (c.align == QLatin1String("center") ? Qt::AlignHCenter : Qt::AlignLeft) |
                Qt::AlignTop);
            // Qt would otherwise guess the format, and a text that looks like markup would be
            // shown as rich text.
            label->setTextFormat(Qt::PlainText);
            auto w = std::make_unique<StaticWindow>(label, c.id);
            w->text = c.text;
            // Called directly, not through WM_SETTEXT, to put the first text and the accessible
            // name in place.
            w->TextChanged();
            widget = label;
            window = std::move(w);
        } else if (c.kind == QLatin1String("edit")) {
            auto* edit = new QLineEdit(page);
            // Set on the widget itself and before the connection below, so the page gets no
            // EN_CHANGE for the initial text.
            edit->setText(c.text);
            auto w = std::make_unique<EditWindow>(edit, c.id);
            EditWindow* raw = w.get();
            // textEdited comes from the user's typing and not from setText, whose notice
            // EditWindow::TextChanged sends, so a change is told once either way. The raw pointer
            // stays good after the move below, which hands over the owner and not the object.
            QObject::connect(edit, &QLineEdit::textEdited, edit, [raw] { Notify(raw, EN_CHANGE); });
            widget = edit;
            window = std::move(w);
        } else if (c.kind == QLatin1String("button")) {
            auto* button = new QPushButton(c.text, page);
            // Focused, it takes Enter, as a dialog's push buttons do.
            button->setAutoDefault(true);
            auto w = std::make_unique<ButtonWindow>(button, c.id);
            ButtonWindow* raw = w.get();
            // The button was constructed with this text, so TextChanged is not needed; the label
            // is fitted further down, once the button has its size.
            w->text = c.text;
            QObject::connect(button, &QPushButton::clicked, button,
                             [raw] { Notify(raw, BN_CLICKED); });
            widget = button;
            window = std::move(w);
        } else if (c.kind == QLatin1String("progress")) {
            auto* bar = new ProgressWidget(page);
            widget = bar;
            window = std::make_unique<ProgressWindow>(bar, c.id);
        } else if (c.kind == QLatin1String("listview")) {
            auto* tree = new QTreeWidget(page);
            tree->setHeaderHidden(true);
            tree->setRootIsDecorated(false);
            tree->setUniformRowHeights(true);
            tree->setColumnCount(1);
            tree->setSelectionMode(QAbstractItemView::SingleSelection);
            // Makes the accessibility factory answer for this tree with the list's own interface
            // instead of Qt's.
            MarkCheckList(tree);
            widget = tree;
            window = std::make_unique<ListViewWindow>(tree, c.id);
        } else {
            // An unknown kind makes no widget and no handle; the rest of the template is still
            // built.
            continue;
        }
        // QRect's second corner is inclusive, hence the -1 in it. At 7.4 pixels, a control from
        // unit 4 to 12 covers pixels 7 to 21, and a neighbour starting at unit 12 begins at pixel
        // 22.
        widget->setGeometry(rect);
        if (auto* button = qobject_cast<QPushButton*>(widget))
            FitButtonLabel(button, button->font());
        widget->setObjectName(c.id >= 0 ? QStringLiteral("ctl%1").arg(c.id) : QString());
        widget->setFocusPolicy(c.tabStop ? Qt::StrongFocus : Qt::NoFocus);
        // The progress bar is no tab stop, but it may hold the focus on a page that has
        // none, where a reader then hears how far the transfer has got.
        if (c.kind == QLatin1String("progress"))
            widget->setFocusPolicy(Qt::ClickFocus);
        // Null for the progress bar, whose window is not a ControlWindow; it takes its name from
        // the template in the else branch.
        auto* control = dynamic_cast<ControlWindow*>(window.get());
        if (control && !c.accessibleName.isEmpty())
            control->nameFollowsText = false;
        if (control && control->nameFollowsText) {
            control->NameFromText();
        } else {
            QString name = c.accessibleName.isEmpty() ? c.text : c.accessibleName;
            name.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
            widget->setAccessibleName(name);
        }
        // Tab order follows the template's order.
        if (c.tabStop) {
            // Links neighbouring tab stops in pairs: for stops A, B and C the calls are (A, B) and
            // (B, C). Controls that are no tab stop are left out of the chain.
            if (previous)
                QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
        Register(std::move(window), pageHandle);
    }
    return pageHandle;
}

} // namespace lw::ui

using namespace lw::ui;

// Binds a member of the page class to the control with the given id. A member that already has a
// live window is left alone, so repeated data exchanges do no harm. When no child has the id, the
// member stays unattached and no error is raised.
void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    if (control.m_hWnd && IsWindow(control.m_hWnd))
        return;
    NativeWindow* page = Lookup(dx->m_pDlgWnd->m_hWnd);
    if (!page)
        return;
    for (HWND c : page->children) {
        NativeWindow* child = Lookup(c);
        if (child && child->id == id) {
            // The child drops the wrapper it held before the page's own member takes over the
            // handle.
            child->wrapper.reset();
            control.Attach(c);
            return;
        }
    }
}

// ---- Progress bar ----
void CProgressCtrl::SetRange32(int lower, int upper) {
    // The limits pass through the message parameters and are cast back to int in DefProc, so a
    // negative value survives the trip.
    SendMessageW(m_hWnd, PBM_SETRANGE32, static_cast<WPARAM>(lower), upper);
}
// May be called from a worker thread: PBM_SETPOS is among the messages ProgressWindow handles off
// the user-interface thread.
void CProgressCtrl::SetPos(int pos) {
    SendMessageW(m_hWnd, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}
int CProgressCtrl::GetPos() const {
    return static_cast<int>(SendMessageW(m_hWnd, PBM_GETPOS, 0, 0));
}

// ---- List view ----
int GetSystemMetrics(int index) {
    // The scroll bar's width is the one metric known here; another index gives 0.
    if (index == SM_CXVSCROLL)
        return QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    return 0;
}

DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags) {
    // Only icon queries are answered: without SHGFI_SYSICONINDEX, or with a structure size too
    // small, the result is 0 and *info is untouched.
    if (!path || !info || size < sizeof(SHFILEINFOW) || !(flags & SHGFI_SYSICONINDEX))
        return 0;
    QString mime;
    // The caller's attributes decide between folder and file; the path is not looked up on disk.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        mime = QStringLiteral("inode/directory");
    } else {
        // By name only, as USEFILEATTRIBUTES asks: the file is never opened.
        QMimeDatabase db;
        mime = db.mimeTypeForFile(ToQt(path), QMimeDatabase::MatchExtension).name();
    }
    info->iIcon = IconIndexFor(mime);
    // Success returns the list's handle, which the caller passes to SetImageList for the icon
    // indexes to take effect.
    return reinterpret_cast<DWORD_PTR>(kSystemSmallIcons);
}

int CListCtrl::GetItemCount() const {
    ListViewWindow* w = AsListView(m_hWnd);
    return w ? w->tree->topLevelItemCount() : 0;
}

int CListCtrl::InsertItem(const LVITEMW* item) {
    ListViewWindow* w = AsListView(m_hWnd);
    if (!w || !item)
        return -1;
    // An index past the end appends and a negative one goes to the front: with 3 rows, 99 becomes
    // 3 and -5 becomes 0. The caller gets back the position really used.
    int index = std::clamp(item->iItem, 0, w->tree->topLevelItemCount());
    auto* row = new QTreeWidgetItem;
    if (item->mask & LVIF_TEXT) {
        QString text = ToQt(item->pszText);
        row->setText(0, ForDisplay(text));
        row->setData(0, kTextRole, text);
    }
    if ((item->mask & LVIF_IMAGE) && w->icons)
        row->setIcon(0, IconAt(item->iImage));
    // Replaces Qt's default flags, which include a user-checkable box; that one is added again
    // below if the list has check boxes.
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren);
    {
        // With the tree's signals blocked, the handlers in ListViewWindow's constructor send the
        // page no LVN_ITEMCHANGED for a row being added.
        QSignalBlocker block(w->tree);
        if (w->extendedStyle & LVS_EX_CHECKBOXES) {
            row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
            row->setCheckState(0, Qt::Unchecked);
            // Matches the unchecked box, so the first click differs from it and is reported.
            row->setData(0, kCheckedRole, false);
        }
        if (w->extendedStyle & LVS_EX_LABELTIP)
            row->setToolTip(0, row->text(0));
        w->tree->insertTopLevelItem(index, row);
    }
    return index;
}

BOOL CListCtrl::DeleteItem(int index) {
    ListViewWindow* w = AsListView(m_hWnd);
    if (!w || !w->Item(index))
        return FALSE;
    // The row's accessible interface holds a bare pointer to the item, so it must go while the
    // item still exists.
    ListItemRemoved(w->tree, w->Item(index));
    // Removing the current row moves the current item; the block keeps the page from hearing of
    // that as a change.
    QSignalBlocker block(w->tree);
    // takeTopLevelItem passes ownership to the caller, so the row has to be deleted here.
    delete w->tree->takeTopLevelItem(index);
    return TRUE;
}

CString CListCtrl::GetItemText(int index, int) const {
    ListViewWindow* w = AsListView(m_hWnd);
    QTreeWidgetItem* item = w ? w->Item(index) : nullptr;
    // Returns the text as it was inserted, not the display form in column 0; the second argument
    // is ignored, since the list has one column.
    return item ? FromQt(item->data(0, kTextRole).toString()) : CString();
}

// Combines the check box's state image with the selection, then keeps the bits asked for. A
// checked and selected row has 0x2002, of which LVIS_STATEIMAGEMASK leaves 0x2000. Without the
// check box style the image bits stay 0.
UINT CListCtrl::GetItemState(int index, UINT mask) const {
    ListViewWindow* w = AsListView(m_hWnd);
    QTreeWidgetItem* item = w ? w->Item(index) : nullptr;
    if (!item)
        return 0;
    UINT state = 0;
    if (w->extendedStyle & LVS_EX_CHECKBOXES)
        state |= INDEXTOSTATEIMAGEMASK(item->checkState(0) == Qt::Checked ? 2 : 1);
    if (item->isSelected())
        state |= LVIS_SELECTED;
    return state & mask;
}

BOOL CListCtrl::SetItemState(int index, UINT state, UINT mask) {
    ListViewWindow* w = AsListView(m_hWnd);
    QTreeWidgetItem* item = w ? w->Item(index) : nullptr;
    if (!item)
        return FALSE;
    if ((mask & LVIS_STATEIMAGEMASK) && (w->extendedStyle & LVS_EX_CHECKBOXES)) {
        // The state image sits in bits 12 to 15: 0x2000 gives 2 and checks the box, while any
        // other image unchecks it. Giving a row the state it already has sends no notification.
        bool checked = ((state & LVIS_STATEIMAGEMASK) >> 12) == 2;
        // Goes through itemChanged, so the parent hears LVN_ITEMCHANGED as for a click.
        item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    }
    if (mask & LVIS_SELECTED)
        item->setSelected((state & LVIS_SELECTED) != 0);
    return TRUE;
}

DWORD CListCtrl::GetExtendedStyle() const {
    ListViewWindow* w = AsListView(m_hWnd);
    return w ? w->extendedStyle : 0;
}

DWORD CListCtrl::SetExtendedStyle(DWORD style) {
    ListViewWindow* w = AsListView(m_hWnd);
    if (!w)
        return 0;
    DWORD old = w->extendedStyle;
    // Replaces the whole style, so a caller adding one flag must include the old ones. Rows
    // already in the list keep their boxes and tips as they were, which is why the style belongs
    // before the first InsertItem.
    w->extendedStyle = style;
    return old;
}

int CListCtrl::InsertColumn(int column, LPCWSTR heading, int, int width) {
    ListViewWindow* w = AsListView(m_hWnd);
    if (!w)
        return -1;
    // The list has a single column, so its label is set whatever `column` says, and the number is
    // just handed back. A negative width leaves the current one.
    w->tree->setHeaderLabels({ToQt(heading)});
    if (width >= 0)
        w->tree->setColumnWidth(0, width);
    return column;
}

CImageList* CListCtrl::SetImageList(CImageList* list, int kind) {
    ListViewWindow* w = AsListView(m_hWnd);
    if (w && kind == LVSIL_SMALL) {
        // Another list, or none, turns icons off for rows inserted from now on; existing rows keep
        // what they have.
        w->icons = list && list->m_hImageList == kSystemSmallIcons;
        int px = QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
        w->tree->setIconSize(QSize(px, px));
    }
    // The previous list is not tracked, so callers get no pointer to restore.
    return nullptr;
}
