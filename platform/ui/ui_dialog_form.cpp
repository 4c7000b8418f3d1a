// platform/ui/ui_dialog_form.cpp - Qt Designer forms read into dialog templates
//
// Beneath: QXmlStreamReader reads the form into a small tree of widgets and their
// properties; the tree then becomes the flat control list of a DialogTemplate.
// Failures: see ui_dialog_form.h.

#include "platform/ui/ui_dialog_form.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <QByteArray>
#include <QXmlStreamReader>

#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace platform::ui {

namespace {

// Turns the XML text of a form into a DialogTemplate in two passes. readForm walks the XML once
// and builds a tree of FormWidget, leaving the meaning of the properties to the second pass.
// readDialogForm then takes the top widget's place, title and styles, and a TemplateBuilder
// flattens the widgets below it into one list, adding up origins on the way down. The second pass
// refuses a form by throwing FormError, which readDialogForm catches; it fills a local template
// and moves that to the caller once the whole form has passed.
constexpr char kIdProperty[] = "controlId";
constexpr char kClassProperty[] = "windowClass";
constexpr char kStyleProperty[] = "style";
constexpr int kStaticId = -1; // IDC_STATIC of resource scripts
constexpr char kExStyleProperty[] = "exStyle";

struct FormRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// One property's value as the form spells it: <string>, <number>, <bool> or <rect>.
struct FormValue {
  // Also holds the digits of a <number> that did not parse, with `number` left empty, so controlId
  // can tell a missing id from one that is not a number.
  std::string text;
  std::optional<long long> number;
  std::optional<bool> flag;
  std::optional<FormRect> rect;
};

struct FormWidget {
  std::string qtClass;
  std::string name;
  std::map<std::string, FormValue> properties;
  // Children keep the form's order, which becomes the order of the control list.
  std::vector<FormWidget> children;
  // The content of a <layout> is skipped on reading, so this flag is what addChildren has to
  // refuse such a widget by.
  bool laidOut = false;
};

struct FormError {
  std::string why;
};

// The # in the macro keeps its argument unexpanded, so the key is "WS_CHILD" while the value
// beside it expands to the number. The keys are views of string literals, which live as long as
// the program.
const std::map<std::string_view, DWORD> &styleNames() {
  static const std::map<std::string_view, DWORD> names = {
#define PLIM_STYLE(name) {#name, static_cast<DWORD>(name)}
      PLIM_STYLE(WS_OVERLAPPED),
      PLIM_STYLE(WS_POPUP),
      PLIM_STYLE(WS_CHILD),
      PLIM_STYLE(WS_MINIMIZE),
      PLIM_STYLE(WS_VISIBLE),
      PLIM_STYLE(WS_DISABLED),
      PLIM_STYLE(WS_CLIPSIBLINGS),
      PLIM_STYLE(WS_CLIPCHILDREN),
      PLIM_STYLE(WS_MAXIMIZE),
      PLIM_STYLE(WS_CAPTION),
      PLIM_STYLE(WS_BORDER),
      PLIM_STYLE(WS_DLGFRAME),
      PLIM_STYLE(WS_VSCROLL),
      PLIM_STYLE(WS_HSCROLL),
      PLIM_STYLE(WS_SYSMENU),
      PLIM_STYLE(WS_THICKFRAME),
      PLIM_STYLE(WS_GROUP),
      PLIM_STYLE(WS_TABSTOP),
      PLIM_STYLE(WS_MINIMIZEBOX),
      PLIM_STYLE(WS_MAXIMIZEBOX),
      PLIM_STYLE(WS_OVERLAPPEDWINDOW),
      PLIM_STYLE(WS_EX_TOPMOST),
      PLIM_STYLE(WS_EX_TRANSPARENT),
      PLIM_STYLE(WS_EX_TOOLWINDOW),
      PLIM_STYLE(WS_EX_CONTROLPARENT),
      PLIM_STYLE(BS_PUSHBUTTON),
      PLIM_STYLE(BS_DEFPUSHBUTTON),
      PLIM_STYLE(BS_CHECKBOX),
      PLIM_STYLE(BS_AUTOCHECKBOX),
      PLIM_STYLE(BS_RADIOBUTTON),
      PLIM_STYLE(BS_3STATE),
      PLIM_STYLE(BS_AUTO3STATE),
      PLIM_STYLE(BS_GROUPBOX),
      PLIM_STYLE(BS_AUTORADIOBUTTON),
      PLIM_STYLE(BS_MULTILINE),
      PLIM_STYLE(ES_LEFT),
      PLIM_STYLE(ES_CENTER),
      PLIM_STYLE(ES_MULTILINE),
      PLIM_STYLE(ES_PASSWORD),
      PLIM_STYLE(ES_AUTOHSCROLL),
      PLIM_STYLE(ES_READONLY),
      PLIM_STYLE(ES_NUMBER),
      PLIM_STYLE(SS_LEFT),
      PLIM_STYLE(SS_CENTER),
      PLIM_STYLE(CBS_DROPDOWN),
      PLIM_STYLE(CBS_DROPDOWNLIST),
      PLIM_STYLE(CBS_SORT),
      PLIM_STYLE(LBS_SORT),
      PLIM_STYLE(LBS_NOTIFY),
      PLIM_STYLE(DS_MODALFRAME),
      PLIM_STYLE(DS_SETFONT),
      PLIM_STYLE(DS_CENTER),
#undef PLIM_STYLE
  };
  return names;
}

// What a Qt class stands for in a template: the window class and the kind bits.
struct QtClassMeaning {
  const char *windowClass;
  DWORD style;
  const char *textProperty;
};

const std::map<std::string_view, QtClassMeaning> &qtClasses() {
  static const std::map<std::string_view, QtClassMeaning> classes = {
      {"QPushButton", {"Button", BS_PUSHBUTTON, "text"}},
      {"QCheckBox", {"Button", BS_AUTOCHECKBOX, "text"}},
      {"QRadioButton", {"Button", BS_AUTORADIOBUTTON, "text"}},
      {"QGroupBox", {"Button", BS_GROUPBOX, "title"}},
      {"QLabel", {"Static", SS_LEFT, "text"}},
      {"QLineEdit", {"Edit", ES_LEFT, "text"}},
      {"QPlainTextEdit", {"Edit", ES_MULTILINE, "plainText"}},
      {"QTextEdit", {"Edit", ES_MULTILINE, "plainText"}},
      {"QComboBox", {"ComboBox", CBS_DROPDOWNLIST, "currentText"}},
      {"QListWidget", {"ListBox", 0, "text"}},
      {"QProgressBar", {PROGRESS_CLASSA, 0, "text"}},
  };
  return classes;
}

// These two become controls only when they carry a controlId or a windowClass; otherwise addWidget
// dissolves them into their children.
bool isContainerClass(std::string_view qtClass) {
  return qtClass == "QWidget" || qtClass == "QFrame";
}

// ---- the form's XML into a tree ---------------------------------------------------------

std::string text(QStringView view) { return view.toString().toStdString(); }

// Expects the reader on the start of <property> and leaves it at that element's end. Each branch
// has to consume its whole element, or the loop would lose its level in the XML.
FormValue readValue(QXmlStreamReader &xml) {
  FormValue value;
  while (xml.readNextStartElement()) {
    auto kind = xml.name();
    if (kind == u"string" || kind == u"cstring" || kind == u"enum" || kind == u"set") {
      value.text = xml.readElementText().toStdString();
    } else if (kind == u"number") {
      QString digits = xml.readElementText();
      bool ok = false;
      // toLongLong answers 0 for text it cannot read; without `ok` an id of "abc" would pass as
      // the repeatable id 0.
      long long n = digits.trimmed().toLongLong(&ok);
      if (ok)
        value.number = n;
      else
        value.text = digits.toStdString();
    } else if (kind == u"bool") {
      value.flag = xml.readElementText().trimmed() == u"true";
    } else if (kind == u"rect") {
      FormRect r;
      while (xml.readNextStartElement()) {
        auto part = xml.name();
        // Parts that are unreadable become 0 and missing ones stay 0.
        int n = xml.readElementText().trimmed().toInt();
        if (part == u"x")
          r.x = n;
        else if (part == u"y")
          r.y = n;
        else if (part == u"width")
          r.width = n;
        else if (part == u"height")
          r.height = n;
      }
      value.rect = r;
    } else {
      xml.skipCurrentElement();
    }
  }
  return value;
}

// Called with the reader on <widget>, returns at the matching end and recurses for nested widgets.
// The attributes are read first because they belong to the start element and are gone once the
// reader moves on.
FormWidget readWidget(QXmlStreamReader &xml) {
  FormWidget widget;
  widget.qtClass = xml.attributes().value("class").toString().toStdString();
  widget.name = xml.attributes().value("name").toString().toStdString();
  while (xml.readNextStartElement()) {
    auto kind = xml.name();
    if (kind == u"property") {
      std::string name = text(xml.attributes().value("name"));
      widget.properties[name] = readValue(xml);
    } else if (kind == u"widget") {
      widget.children.push_back(readWidget(xml));
    } else if (kind == u"layout") {
      widget.laidOut = true;
      xml.skipCurrentElement();
    } else {
      xml.skipCurrentElement();
    }
  }
  return widget;
}

std::optional<FormWidget> readForm(std::string_view formText, std::string &why) {
  QXmlStreamReader xml(QByteArray(formText.data(), static_cast<qsizetype>(formText.size())));
  if (!xml.readNextStartElement() || xml.name() != u"ui") {
    // readNextStartElement also returns false on malformed XML, so hasError decides which of the
    // two reasons is given.
    why = xml.hasError() ? "not XML: " + xml.errorString().toStdString() : "not a form (no <ui>)";
    return std::nullopt;
  }
  std::optional<FormWidget> top;
  while (xml.readNextStartElement()) {
    if (xml.name() == u"widget" && !top)
      top = readWidget(xml);
    else
      xml.skipCurrentElement();
  }
  // An XML error ends the loops in readWidget just as a normal end does; this test keeps a
  // half-read tree from becoming a dialog.
  if (xml.hasError()) {
    why = "not XML: " + xml.errorString().toStdString() + " at line " +
          std::to_string(xml.lineNumber());
    return std::nullopt;
  }
  if (!top)
    why = "the form has no widget";
  return top;
}

// ---- the tree into a template -----------------------------------------------------------

std::string widgetLabel(const FormWidget &widget) {
  return widget.qtClass + " \"" + widget.name + "\"";
}

const FormValue *property(const FormWidget &widget, const char *name) {
  auto found = widget.properties.find(name);
  return found == widget.properties.end() ? nullptr : &found->second;
}

// A value of another kind, such as <string>true</string>, carries no flag and gives `otherwise`,
// just like a missing property.
bool flagSet(const FormWidget &widget, const char *name, bool otherwise) {
  const FormValue *value = property(widget, name);
  return value && value->flag ? *value->flag : otherwise;
}

// Gives the OR of the property's words, 0 when there is no property. "WS_CHILD | 0x10" splits into
// "WS_CHILD " and " 0x10", both are trimmed, and the result is 0x40000000 | 0x10 = 0x40000010.
DWORD parseStyles(const FormWidget &widget, const char *name) {
  const FormValue *value = property(widget, name);
  if (!value)
    return 0;
  if (value->number)
    return static_cast<DWORD>(*value->number);
  DWORD style = 0;
  std::stringstream words(value->text);
  std::string word;
  while (std::getline(words, word, '|')) {
    auto begin = word.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
      continue;
    word = word.substr(begin, word.find_last_not_of(" \t\r\n") - begin + 1);
    auto named = styleNames().find(word);
    if (named != styleNames().end()) {
      style |= named->second;
      continue;
    }
    unsigned long number = 0;
    // from_chars accepts no 0x prefix, so two characters are skipped for base 16: "0x1F" is read
    // as "1F" and gives 31.
    int base = word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0 ? 16 : 10;
    const char *first = word.data() + (base == 16 ? 2 : 0);
    const char *last = word.data() + word.size();
    auto [end, error] = std::from_chars(first, last, number, base);
    // The number must reach to the word's last character: "12ab" stops early and a bare "0x" has
    // no digits, so both are refused instead of being read in part.
    if (error != std::errc() || end != last || first == last)
      throw FormError{widgetLabel(widget) + ": unknown style \"" + word + "\" in " + name};
    style |= static_cast<DWORD>(number);
  }
  return style;
}

FormRect geometryOf(const FormWidget &widget) {
  const FormValue *value = property(widget, "geometry");
  if (!value || !value->rect)
    throw FormError{widgetLabel(widget) + ": no geometry (controls are placed in dialog units)"};
  return *value->rect;
}

// Template places are 16 bits wide, so sums of nested origins must stay within -32768 to 32767 to
// come through unchanged.
short unitsOf(int value) { return static_cast<short>(value); }

class TemplateBuilder {
public:
  explicit TemplateBuilder(DialogTemplate &out) : out_(out) {}

  void addChildren(const FormWidget &parent, int originX, int originY) {
    if (parent.laidOut)
      throw FormError{widgetLabel(parent) + ": laid out by a layout (controls need fixed places)"};
    for (const FormWidget &child : parent.children)
      addWidget(child, originX, originY);
  }

private:
  // Appends the widget and then, through addChildren, what lies inside it. A group box at 10,20
  // holding a button at 5,8 puts the button at 15,28.
  void addWidget(const FormWidget &widget, int originX, int originY) {
    FormRect place = geometryOf(widget);
    int x = originX + place.x;
    int y = originY + place.y;
    const FormValue *windowClass = property(widget, kClassProperty);
    const FormValue *id = property(widget, kIdProperty);
    // A plain container leaves no item, but its place still counts in the origin of its children.
    // Once it has an id or a window class it is treated as a control and needs both.
    if (isContainerClass(widget.qtClass) && !windowClass && !id) {
      addChildren(widget, x, y);
      return;
    }
    DialogItemTemplate item;
    item.id = controlId(widget, id);
    item.x = unitsOf(x);
    item.y = unitsOf(y);
    item.cx = unitsOf(place.width);
    item.cy = unitsOf(place.height);
    item.style = parseStyles(widget, kStyleProperty);
    item.exStyle = parseStyles(widget, kExStyleProperty);
    auto meaning = qtClasses().find(widget.qtClass);
    // windowClass decides the class name, yet a known Qt class still adds its kind bits and picks
    // the text property further down.
    if (windowClass) {
      item.className = windowClass->text;
    } else if (meaning != qtClasses().end()) {
      item.className = meaning->second.windowClass;
    } else {
      throw FormError{widgetLabel(widget) + ": no window class for this Qt class (give " +
                      kClassProperty + ")"};
    }
    if (item.className.empty())
      throw FormError{widgetLabel(widget) + ": empty " + kClassProperty};
    if (meaning != qtClasses().end()) {
      item.style |= impliedStyle(widget, meaning->second);
      if (const FormValue *shown = property(widget, meaning->second.textProperty))
        item.text = shown->text;
    } else if (const FormValue *shown = property(widget, "text")) {
      item.text = shown->text;
    }
    if (!flagSet(widget, "enabled", true))
      item.style |= WS_DISABLED;
    out_.items.push_back(std::move(item));
    // A group box's controls follow it, as a resource script lists them.
    if (!widget.children.empty())
      addChildren(widget, x, y);
  }

  // ids_ is shared by the whole recursion, so two controls in different group boxes clash as well.
  int controlId(const FormWidget &widget, const FormValue *id) {
    if (!id)
      throw FormError{widgetLabel(widget) + ": no " + kIdProperty};
    if (!id->number)
      throw FormError{widgetLabel(widget) + ": " + kIdProperty + " is not a number"};
    int value = static_cast<int>(*id->number);
    bool repeatable = value == 0 || value == kStaticId;
    if (!repeatable && !ids_.insert(value).second)
      throw FormError{widgetLabel(widget) + ": " + kIdProperty + " " + std::to_string(value) +
                      " is used twice"};
    return value;
  }

  static DWORD impliedStyle(const FormWidget &widget, const QtClassMeaning &meaning) {
    DWORD style = meaning.style;
    if (widget.qtClass == "QPushButton" && flagSet(widget, "default", false))
      style |= BS_DEFPUSHBUTTON;
    // The list bits are cleared first because CBS_DROPDOWNLIST (3) contains CBS_DROPDOWN (2): a
    // plain OR would leave 3, and the box would not be editable.
    if (widget.qtClass == "QComboBox" && flagSet(widget, "editable", false))
      style = (style & ~CBS_DROPDOWNLIST) | CBS_DROPDOWN;
    // Compared through string_view, since == on two char pointers would compare addresses.
    if (meaning.windowClass == std::string_view("Edit") && flagSet(widget, "readOnly", false))
      style |= ES_READONLY;
    return style;
  }

  DialogTemplate &out_;
  std::set<int> ids_;
};

bool fail(std::string *why, std::string reason, DWORD code) {
  if (why)
    *why = std::move(reason);
  SetLastError(code);
  return false;
}

} // namespace

bool readDialogForm(std::string_view formText, DialogTemplate &out, std::string *why) {
  std::string reason;
  std::optional<FormWidget> form = readForm(formText, reason);
  if (!form)
    return fail(why, reason, ERROR_INVALID_DATA);
  DialogTemplate made;
  try {
    FormRect place = geometryOf(*form);
    made.x = unitsOf(place.x);
    made.y = unitsOf(place.y);
    made.cx = unitsOf(place.width);
    made.cy = unitsOf(place.height);
    if (const FormValue *title = property(*form, "windowTitle"))
      made.title = title->text;
    // Without the property the template's default style stays; a property with empty text replaces
    // it by 0.
    if (property(*form, kStyleProperty))
      made.style = parseStyles(*form, kStyleProperty);
    made.exStyle = parseStyles(*form, kExStyleProperty);
    TemplateBuilder(made).addChildren(*form, 0, 0);
  } catch (const FormError &error) {
    return fail(why, error.why, ERROR_INVALID_DATA);
  }
  out = std::move(made);
  return true;
}

bool readDialogFormFile(const std::string &path, DialogTemplate &out, std::string *why) {
  // Opened as binary so that the bytes reach the XML reader unchanged. A failure to open, whatever
  // its cause, is reported as ERROR_FILE_NOT_FOUND.
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return fail(why, "cannot open " + path, ERROR_FILE_NOT_FOUND);
  std::ostringstream contents;
  contents << file.rdbuf();
  // Collected locally even when the caller passes no `why`, so that the path can be put in front
  // of it.
  std::string reason;
  if (readDialogForm(contents.str(), out, &reason))
    return true;
  return fail(why, path + ": " + reason, ERROR_INVALID_DATA);
}

bool addDialogForm(HINSTANCE instance, int id, std::string_view formText, std::string *why) {
  DialogTemplate dialog;
  if (!readDialogForm(formText, dialog, why))
    return false;
  // Reached only after a successful read, so a refused form leaves the template kept before under
  // this id in place.
  addDialogTemplate(instance, id, std::move(dialog));
  return true;
}

} // namespace platform::ui
