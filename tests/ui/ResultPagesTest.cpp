// The result pages in the main window: the template they are cloned from.
#include "MainEnv.h"

#include "grid/GridPageHost.h"

#include <QSlider>
#include <QToolButton>

namespace {

using ResultPages = MainEnvWithLang;

} // namespace

// The window and the small host of scan_view and the tests clone the same template.
TEST_F(ResultPages, TheWindowAndTheSmallHostHaveOneTemplate) {
    TfMain& f = make();
    nsScan::TGridPageHost host;
    int compared = 0;
    for (const QWidget* mine : f.tsScanRef->findChildren<QWidget*>()) {
        const QString name = mine->objectName();
        if (!name.endsWith("Ref")) continue;
        SCOPED_TRACE(name.toStdString());
        const auto* theirs = host.TemplatePage()->findChild<QWidget*>(name);
        ASSERT_NE(theirs, nullptr);
        EXPECT_STREQ(mine->metaObject()->className(), theirs->metaObject()->className());
        EXPECT_EQ(mine->geometry(), theirs->geometry());
        EXPECT_EQ(mine->font(), theirs->font());
        if (const auto* button = qobject_cast<const QToolButton*>(mine)) {
            EXPECT_EQ(button->isCheckable(), static_cast<const QToolButton*>(theirs)->isCheckable());
            EXPECT_EQ(button->isChecked(), static_cast<const QToolButton*>(theirs)->isChecked());
        }
        if (const auto* slider = qobject_cast<const QSlider*>(mine)) {
            const auto* other = static_cast<const QSlider*>(theirs);
            EXPECT_EQ(std::tuple(slider->minimum(), slider->maximum(), slider->value()),
                      std::tuple(other->minimum(), other->maximum(), other->value()));
        }
        ++compared;
    }
    EXPECT_EQ(compared, 25);
    // Every media type shows until the user hides it.
    for (const QToolButton* b : {f.PageTemplate.sbFilterFTimageRef, f.PageTemplate.sbFilterFTvideoRef,
                                 f.PageTemplate.sbFilterFTaudioRef})
        EXPECT_TRUE(b->isCheckable() && b->isChecked()) << b->objectName().toStdString();
}
