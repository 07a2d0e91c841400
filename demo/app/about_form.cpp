/*
 * Builds the fixed-size About dialog by hand: a bold title, the maker's logo and domain, a notice,
 * and the contact e-mail and website as clickable links. The maker's details come from
 * makerInfo::load each time the dialog is built. The two link labels call the dialog's click
 * handlers through their clicked callbacks, and the Close button accepts the dialog.
 */
#include "app/about_form.h"

#include <QDesktopServices>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>

#include "app/click_label.h"
#include "app/demo_fonts.h"
#include "app/maker_info.h"

namespace {

// The maker's logo when no picture is configured.
QPixmap builtInLogo() {
  // Painted into a 64 by 64 pixmap filled with the background colour, then one white polygon drawn
  // with antialiasing and no outline.
  QPixmap logo(64, 64);
  logo.fill(QColor(0, 51, 153));
  QPainter p(&logo);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const QPointF v[] = {{10, 12}, {22, 12}, {32, 40}, {42, 12}, {54, 12}, {38, 54}, {26, 54}};
  p.drawPolygon(v, 7);
  return logo;
}

// Creates a parented label with an object name, a font of the given pixel size and an absolute
// position, because the form uses no layout.
QLabel* label(QWidget* parent, const char* name, const QString& text, int pixels, QRect geometry) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setFont(formFont(pixels));
  l->setGeometry(geometry);
  return l;
}

// The same, but as a click label in 13-pixel underlined blue text with a pointing-hand cursor, so
// it looks like a link.
TClickLabel* link(QWidget* parent, const char* name, const QString& text, QRect geometry) {
  auto* l = new TClickLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  QFont f = formFont(13);
  f.setUnderline(true);
  l->setFont(f);
  l->setStyleSheet(QStringLiteral("color: blue"));
  l->setCursor(Qt::PointingHandCursor);
  l->setGeometry(geometry);
  return l;
}

}  // namespace

// The size and position are fixed, and every child is placed by absolute geometry.
TAboutForm::TAboutForm(QWidget* owner) : QDialog(owner) {
  const makerInfo maker = makerInfo::load();
  setObjectName(QStringLiteral("AboutForm"));
  setWindowTitle(QStringLiteral("About"));
  setFont(formFont());
  setFixedSize(435, 242);
  move(269, 186);

  Label1 = label(this, "Label1", QStringLiteral("Varnel Demo Version (1.0)"), 24, {104, 10, 320, 30});
  QFont bold = Label1->font();
  bold.setBold(true);
  Label1->setFont(bold);
  Label1->setStyleSheet(QStringLiteral("color: blue"));

  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  // An empty logo path skips loading. A path that cannot be loaded also yields a null pixmap, so
  // both cases fall back to the built-in logo.
  QPixmap logo = maker.logo.isEmpty() ? QPixmap() : QPixmap(maker.logo);
  if (logo.isNull()) logo = builtInLogo();
  Image1->setPixmap(logo);
  Image1->setGeometry(16, 16, logo.width(), logo.height());
  Label9 = new QLabel(maker.webDomain, this);
  Label9->setObjectName(QStringLiteral("Label9"));
  Label9->setFont(serifFont(8));
  // The domain line sits just below the logo, whatever height the logo has.
  Label9->setGeometry(8, 20 + logo.height(), 90, 12);

  Label2 = label(this, "Label2", QStringLiteral("A Memory Database System"), 16, {104, 44, 320, 22});
  Label8 = label(this, "Label8", maker.notice, 11, {104, 72, 325, 18});
  Label3 = label(this, "Label3", QStringLiteral("Contact Information:"), 16, {104, 100, 320, 22});
  QFont heading = Label3->font();
  heading.setBold(true);
  heading.setUnderline(true);
  Label3->setFont(heading);
  Label4 = label(this, "Label4", QStringLiteral("Email: "), 13, {104, 130, 70, 18});
  Label6 = label(this, "Label6", QStringLiteral("Website: "), 13, {104, 154, 70, 18});
  for (QLabel* l : {Label4, Label6}) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  Label5 = link(this, "Label5", maker.contactEmail, {174, 130, 250, 18});
  website = link(this, "website", maker.website, {174, 154, 250, 18});
  // The lambdas capture this; the labels are the dialog's children, so they go before the dialog
  // does.
  Label5->clicked = [this] { Label5Click(); };
  website->clicked = [this] { websiteClick(); };

  Button1 = new QPushButton(QStringLiteral("&Close"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(180, 200, 75, 25);
  Button1->setDefault(true);
  // Close accepts the dialog, which ends a modal exec.
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
}

// A failure to open the link is ignored; the box stays open.
void TAboutForm::Label5Click() { QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + Label5->text())); }

// The label's text is used as the URL just as it stands.
void TAboutForm::websiteClick() { QDesktopServices::openUrl(QUrl(website->text())); }
