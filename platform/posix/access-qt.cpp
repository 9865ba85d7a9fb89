// What assistive technologies learn of the wizard beyond Qt's own widgets: the
// script list's items as check boxes with their state and its changes, and the
// focus heard once where a page change leaves it rather than at each step of the way.
#include "ui-qt.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QPointer>
#include <QTreeWidget>
#include <QWindow>

#include <map>

namespace lw::ui {

namespace {

QAccessible::UpdateHandler g_previousHandler = nullptr;
QPointer<QWidget> g_holdingWindow; // its focus events are held back while set

// A list that the layer made (the list view control): it answers with the interfaces below.
bool IsLayerList(const QObject* object) {
    return object && object->isWidgetType() && object->property("lwCheckList").toBool();
}

// Passes an event on to whoever listened before the layer: a handler installed
// earlier, else the platform's bridge (reached with no handler installed).
void PassOn(QAccessibleEvent* event) {
    if (g_previousHandler) {
        g_previousHandler(event);
        return;
    }
    QAccessible::UpdateHandler self = QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(self);
}

// The widget an event is about: its object, or for a list's row, the list.
QWidget* WidgetOf(QAccessibleEvent* event) {
    QObject* object = event->object();
    if (!object) {
        QAccessibleInterface* iface = event->accessibleInterface();
        QAccessibleInterface* parent = iface ? iface->parent() : nullptr;
        object = parent ? parent->object() : nullptr;
    }
    return object && object->isWidgetType() ? static_cast<QWidget*>(object) : nullptr;
}

void Filter(QAccessibleEvent* event) {
    // The item view speaks of its rows by Qt's own child numbering, which is not that
    // of the list's interface below: the list sends its own item events instead.
    if (event->child() >= 0 && IsLayerList(event->object()))
        return;
    if (event->type() == QAccessible::Focus && g_holdingWindow) {
        QWidget* widget = WidgetOf(event);
        if (widget && widget->window() == g_holdingWindow)
            return;
    }
    PassOn(event);
}

// ---- The script list ----
class ListItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    ListItemAccessible(QTreeWidget* tree, QTreeWidgetItem* item) : m_tree(tree), m_item(item) {}

    bool isValid() const override { return m_tree && m_tree->indexOfTopLevelItem(m_item) >= 0; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_tree ? m_tree->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(m_tree.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name && isValid() ? m_item->text(0) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid())
            return QRect();
        QRect r = m_tree->visualItemRect(m_item);
        return QRect(m_tree->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override {
        return Checkable() ? QAccessible::CheckBox : QAccessible::ListItem;
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.focusable = s.selectable = true;
        s.selected = m_item->isSelected();
        // The current item has the focus only while its list has it, so that the
        // row is not read as focused while Check All is.
        s.focused = m_tree->hasFocus() && m_tree->currentItem() == m_item;
        s.checkable = Checkable();
        s.checked = m_item->checkState(0) == Qt::Checked;
        QRect r = m_tree->visualItemRect(m_item);
        s.invisible = !m_tree->isVisible();
        s.offscreen = !r.isValid() || !m_tree->viewport()->rect().intersects(r);
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    QStringList actionNames() const override {
        QStringList names{setFocusAction()};
        if (Checkable())
            names.prepend(toggleAction());
        return names;
    }
    void doAction(const QString& name) override {
        if (!isValid())
            return;
        if (name == toggleAction() && Checkable()) {
            // As a click on the box: the page hears of the change.
            m_item->setCheckState(0, m_item->checkState(0) == Qt::Checked ? Qt::Unchecked
                                                                          : Qt::Checked);
        } else if (name == setFocusAction()) {
            m_tree->setCurrentItem(m_item);
            m_tree->setFocus(Qt::OtherFocusReason);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    QTreeWidgetItem* Item() const { return m_item; }

private:
    bool Checkable() const { return isValid() && (m_item->flags() & Qt::ItemIsUserCheckable); }

    QPointer<QTreeWidget> m_tree;
    QTreeWidgetItem* m_item;
};

// The list and its rows, the rows made on demand and kept while the row lives.
class ListAccessible : public QAccessibleWidget {
public:
    explicit ListAccessible(QTreeWidget* tree) : QAccessibleWidget(tree, QAccessible::List) {}
    ~ListAccessible() override {
        for (const auto& [item, id] : m_items)
            QAccessible::deleteAccessibleInterface(id);
    }

    QTreeWidget* Tree() const { return static_cast<QTreeWidget*>(widget()); }

    int childCount() const override { return Tree()->topLevelItemCount(); }
    QAccessibleInterface* child(int index) const override {
        QTreeWidgetItem* item = Tree()->topLevelItem(index);
        return item ? ItemInterface(item) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        auto* row = dynamic_cast<const ListItemAccessible*>(child);
        return row ? Tree()->indexOfTopLevelItem(row->Item()) : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        QPoint at = Tree()->viewport()->mapFromGlobal(QPoint(x, y));
        QTreeWidgetItem* item = Tree()->itemAt(at);
        return item ? ItemInterface(item) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        QTreeWidgetItem* item = Tree()->currentItem();
        return item && Tree()->hasFocus() ? ItemInterface(item) : nullptr;
    }

    QAccessibleInterface* ItemInterface(QTreeWidgetItem* item) const {
        auto it = m_items.find(item);
        if (it != m_items.end())
            return QAccessible::accessibleInterface(it->second);
        auto* iface = new ListItemAccessible(Tree(), item);
        m_items.emplace(item, QAccessible::registerAccessibleInterface(iface));
        return iface;
    }
    void Forget(QTreeWidgetItem* item) {
        auto it = m_items.find(item);
        if (it == m_items.end())
            return;
        QAccessible::deleteAccessibleInterface(it->second);
        m_items.erase(it);
    }

private:
    mutable std::map<QTreeWidgetItem*, QAccessible::Id> m_items;
};

ListAccessible* ListInterface(QTreeWidget* tree) {
    if (!QAccessible::isActive() || !IsLayerList(tree))
        return nullptr;
    return dynamic_cast<ListAccessible*>(QAccessible::queryAccessibleInterface(tree));
}

} // namespace

void InstallAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
            return IsLayerList(object) ? new ListAccessible(static_cast<QTreeWidget*>(object))
                                       : nullptr;
        });
        g_previousHandler = QAccessible::installUpdateHandler(&Filter);
        return true;
    }();
    (void)installed;
}

void MarkCheckList(QTreeWidget* tree) {
    InstallAccessibility();
    tree->setProperty("lwCheckList", true);
    // Qt may have made the view's own interface while the view was being built.
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(tree);
    if (made && !dynamic_cast<ListAccessible*>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void ListItemCheckChanged(QTreeWidget* tree, QTreeWidgetItem* item) {
    if (ListAccessible* list = ListInterface(tree)) {
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent event(list->ItemInterface(item), changed);
        QAccessible::updateAccessibility(&event);
    }
}

void ListCurrentItemChanged(QTreeWidget* tree, QTreeWidgetItem* item) {
    if (!item || !tree->hasFocus())
        return;
    if (ListAccessible* list = ListInterface(tree)) {
        QAccessibleEvent event(list->ItemInterface(item), QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
}

void ListItemRemoved(QTreeWidget* tree, QTreeWidgetItem* item) {
    if (ListAccessible* list = ListInterface(tree))
        list->Forget(item);
}

void HoldFocusEvents(QWidget* window) {
    InstallAccessibility();
    g_holdingWindow = window;
}

void AnnounceFocus(QWidget* window) {
    if (g_holdingWindow != window)
        return;
    g_holdingWindow = nullptr;
    QWidget* focus = QApplication::focusWidget();
    // An inactive window has no keyboard focus to speak of: its activation will tell.
    if (!QAccessible::isActive() || !focus || focus->window() != window ||
        !window->isActiveWindow())
        return;
    QAccessibleEvent event(focus, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

} // namespace lw::ui
