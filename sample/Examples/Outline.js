// Lists the document's headings as an outline in the output pane.
Lumenwright.activeDocument.paragraphs.forEach(function (p) {
    if (p.style.indexOf("Heading") === 0) Lumenwright.output(p.style + ": " + p.text);
});
