// Writes a summary of the open document to the output pane.
var doc = Lumenwright.activeDocument;
Lumenwright.output("Title: " + doc.title);
Lumenwright.output("Paragraphs: " + doc.paragraphs.length);
