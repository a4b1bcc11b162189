<script type="text/javascript">
<!--
// The help texts of the configuration pages open next to the mouse in the
// division "ToolTip": the body calls overhere() as the mouse moves, a help
// text's owner calls EnterContent(title, text) and Activate() when the mouse
// comes over it, and deActivate() when it leaves.
var tooltip_x = 0;
var tooltip_y = 0;
var tooltip_active = false;

function tooltip_box() {
    return document.getElementById("ToolTip");
}

function tooltip_place(tip) {
    tip.style.left = (tooltip_x + 12) + "px";
    tip.style.top = (tooltip_y + 12) + "px";
}

// The handler takes the event when one is passed, else the current one.
function overhere(event) {
    event = event || window.event;
    if (!event) return;
    if (event.pageX !== undefined) {
        tooltip_x = event.pageX;
        tooltip_y = event.pageY;
    } else if (event.clientX !== undefined) {
        tooltip_x = event.clientX + document.documentElement.scrollLeft;
        tooltip_y = event.clientY + document.documentElement.scrollTop;
    }
    var tip = tooltip_box();
    if (tip && tooltip_active) tooltip_place(tip);
}

// Fills the tip with a title and a text; both may hold HTML.
function EnterContent(title, text) {
    var tip = tooltip_box();
    if (!tip) return;
    tip.innerHTML = '<table class="tooltip" cellpadding="2" cellspacing="0"><tr><td class="tooltiptitle">' + title +
        '</td></tr><tr><td class="tooltiptext">' + text + '</td></tr></table>';
}

function Activate() {
    var tip = tooltip_box();
    if (!tip) return;
    tooltip_active = true;
    tooltip_place(tip);
    tip.style.visibility = "visible";
}

function deActivate() {
    var tip = tooltip_box();
    tooltip_active = false;
    if (tip) tip.style.visibility = "hidden";
}
// -->
</script>
