// Helpers shared by the library's scripts.
var LWTools = {
    selectionText: function (doc) { return doc.selection ? doc.selection.text : ""; },
    pad2: function (n) { return (n < 10 ? "0" : "") + n; }
};
