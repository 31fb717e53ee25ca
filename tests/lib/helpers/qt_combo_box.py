#!/usr/bin/env python3
# A Qt 5 window with an editable combo box above a plain text area, for the desktop tests of
# Qt's focus proxies: the combo box says it is focused while its line edit has the keyboard
# focus. The window's title carries the combo box's text ("Qt Combo: <text>"), so a test
# knows it without the accessibility tree the program reads. The combo box has the focus at
# the start.
import sys

from PyQt5.QtWidgets import QApplication, QComboBox, QPlainTextEdit, QVBoxLayout, QWidget

app = QApplication(sys.argv)
window = QWidget()
combo = QComboBox()
combo.setEditable(True)
combo.addItems(["first choice", "second choice"])
combo.setEditText(sys.argv[1] if len(sys.argv) > 1 else "")
notes = QPlainTextEdit()
layout = QVBoxLayout(window)
layout.addWidget(combo)
layout.addWidget(notes)


def show_text(text):
    window.setWindowTitle("Qt Combo: " + text)


combo.editTextChanged.connect(show_text)
show_text(combo.currentText())
window.resize(480, 320)
window.show()
combo.setFocus()
sys.exit(app.exec_())
