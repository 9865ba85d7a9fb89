// Inserts the current date and time at the cursor.
var d = new Date();
Lumenwright.activeDocument.insert(d.getFullYear() + "-" + LWTools.pad2(d.getMonth() + 1) + "-" +
    LWTools.pad2(d.getDate()) + " " + LWTools.pad2(d.getHours()) + ":" + LWTools.pad2(d.getMinutes()));
