<script type="text/javascript">
<!--
// Help texts of the configuration pages follow the mouse in the division
// "ToolTip": overhere() keeps the pointer's place, tooltip_show() and
// tooltip_hide() open and close the text next to it.
var tooltip_x = 0;
var tooltip_y = 0;

function overhere(event) {
    event = event || window.event;
    if (event.pageX !== undefined) {
        tooltip_x = event.pageX;
        tooltip_y = event.pageY;
    } else {
        tooltip_x = event.clientX + document.documentElement.scrollLeft;
        tooltip_y = event.clientY + document.documentElement.scrollTop;
    }
    var tip = document.getElementById("ToolTip");
    if (tip && tip.style.visibility == "visible") {
        tip.style.left = (tooltip_x + 12) + "px";
        tip.style.top = (tooltip_y + 12) + "px";
    }
}

function tooltip_show(text) {
    var tip = document.getElementById("ToolTip");
    if (!tip) return;
    tip.innerHTML = text;
    tip.style.left = (tooltip_x + 12) + "px";
    tip.style.top = (tooltip_y + 12) + "px";
    tip.style.visibility = "visible";
}

function tooltip_hide() {
    var tip = document.getElementById("ToolTip");
    if (tip) tip.style.visibility = "hidden";
}
// -->
</script>
