/*
 * Checks the Controls helpers against real Qt widgets: positions summed up to the enclosing
 * window, mouse positions mapped from the cursor, the redraw lock, and CloneComponent copying a
 * template's properties onto another widget.
 */
#include "core/gui/Controls.h"

#include <QCheckBox>
#include <QCursor>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// The form's own position counts only when the form itself is asked about.
TEST(GetControlFormPos, SumsParentsButNotTheWindow) {
    QWidget form;
    form.move(300, 400);
    auto* panel = new QWidget(&form);
    panel->move(10, 20);
    auto* label = new QLabel(panel);
    label->move(5, 7);
    auto* direct = new QPushButton(&form);
    direct->move(33, 44);
    auto* inner = new QWidget(panel);
    inner->move(1, 2);
    auto* deep = new QLabel(inner);
    deep->move(100, 200);
    // Expected sums: label is panel (10,20) plus (5,7) = (15,27); deep is panel (10,20) plus inner
    // (1,2) plus (100,200) = (111,222); the form's (300,400) is never added to a child.
    const struct {
        QWidget* control;
        QPoint expected;
    } cases[] = {
        {label, {15, 27}}, {direct, {33, 44}}, {deep, {111, 222}}, {panel, {10, 20}}, {&form, {300, 400}},
    };
    // The class name in the message tells which case failed.
    for (const auto& c : cases)
        EXPECT_EQ(GetControlFormPos(c.control), c.expected) << c.control->metaObject()->className();
}

// A dialog owned by the main window is a window of its own: its controls are
// placed in the dialog, whose position (and its owner's) is left out.
TEST(GetControlFormPos, StopsAtAnOwnedWindow) {
    QMainWindow main;
    main.move(300, 400);
    QDialog dialog(&main);
    dialog.move(500, 600);
    auto* panel = new QWidget(&dialog);
    panel->move(10, 20);
    auto* label = new QLabel(panel);
    label->move(5, 7);
    // Neither main's (300,400) nor the dialog's (500,600) is added: 10+5 and 20+7.
    EXPECT_EQ(GetControlFormPos(label), QPoint(15, 27));
    EXPECT_EQ(GetControlFormPos(panel), QPoint(10, 20));
}

TEST(GetMousePos, InWidgetAndMainWindowCoordinates) {
    QMainWindow main;
    main.setGeometry(100, 100, 400, 300);
    auto* child = new QWidget(&main);
    child->setGeometry(20, 30, 50, 50);
    main.show();
    // Read once so both helpers are compared against the same global point; the cursor is never
    // moved, so the test holds wherever it rests.
    const QPoint cursor = QCursor::pos();
    EXPECT_EQ(GetMousePosIn(child), child->mapFromGlobal(cursor));
    EXPECT_EQ(GetMousePosInMainForm(), main.mapFromGlobal(cursor));
}

// Two locks are undone by one unlock, and the child reports the same state as the panel.
TEST(RedrawLock, NoNestingCount) {
    QWidget panel;
    auto* child = new QLabel("x", &panel);
    LockRedraw(&panel);
    EXPECT_FALSE(panel.updatesEnabled());
    EXPECT_FALSE(child->updatesEnabled());
    LockRedraw(&panel);
    UnlockRedraw(&panel);
    EXPECT_TRUE(panel.updatesEnabled());
    EXPECT_TRUE(child->updatesEnabled());
}

// The source is checked, disabled and hidden so that each property would show if it were not
// copied.
TEST(CloneComponent, CopiesPropertiesButNotTheName) {
    QWidget owner;
    auto* source = new QCheckBox("Template caption", &owner);
    source->setObjectName("cbTemplateRef");
    source->setGeometry(11, 12, 130, 24);
    source->setChecked(true);
    source->setToolTip("hint");
    source->setStyleSheet("color: #123456;");
    QFont font = source->font();
    font.setBold(true);
    source->setFont(font);
    source->setEnabled(false);
    source->hide();

    auto* target = new QCheckBox(&owner); // same owner, as the result tabs do
    target->setObjectName("cbClone");
    QPalette palette = target->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    target->setPalette(palette); // the source's palette is inherited: not copied over this one
    CloneComponent(target, source);

    // CloneComponent leaves objectName as it was on both widgets.
    EXPECT_EQ(target->objectName(), "cbClone");
    EXPECT_EQ(source->objectName(), "cbTemplateRef");
    EXPECT_EQ(target->text(), "Template caption");
    EXPECT_EQ(target->geometry(), QRect(11, 12, 130, 24));
    EXPECT_TRUE(target->isChecked());
    EXPECT_EQ(target->toolTip(), "hint");
    EXPECT_EQ(target->styleSheet(), "color: #123456;");
    EXPECT_TRUE(target->font().bold());
    EXPECT_FALSE(target->isEnabled());
    EXPECT_TRUE(target->isHidden());
    EXPECT_EQ(target->palette().color(QPalette::WindowText), QColor(Qt::red));
}

TEST(CloneComponent, ANeverHiddenTemplateOpensNoWindow) {
    QLabel source("caption");
    QLabel target; // no parent: showing it would open a window
    CloneComponent(&target, &source);
    EXPECT_EQ(target.text(), "caption"); // not cleared by the empty picture that follows it
    // The source was never hidden, so copying its state must not show the parentless target as a
    // window.
    EXPECT_FALSE(target.isVisible());
    // A picture is copied when there is one.
    QPixmap picture(4, 4);
    picture.fill(Qt::blue);
    source.setPixmap(picture);
    CloneComponent(&target, &source);
    EXPECT_EQ(target.pixmap().size(), QSize(4, 4));
}

} // namespace
