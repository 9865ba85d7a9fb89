// Counts the words of the selection.
var text = LWTools.selectionText(Lumenwright.activeDocument);
var words = text.split(/\s+/).filter(function (w) { return w.length > 0; });
Lumenwright.output(words.length + " words");
