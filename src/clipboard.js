// Text onto the clipboard: through the clipboard API where the page has it and the window
// allows it, else through the older copy command on a hidden text area.

function copyByCommand(doc, text) {
    const focused = doc.activeElement;
    const area = doc.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.setAttribute('aria-hidden', 'true');
    area.className = 'offscreen';
    doc.body.append(area);
    area.select();
    let copied = false;
    try {
        copied = doc.execCommand('copy');
    } catch (error) {
        console.warn('Copying by command failed:', error);
    }
    area.remove();
    if (focused && typeof focused.focus === 'function') {
        focused.focus();
    }
    return copied;
}

// Resolves with whether the text reached the clipboard.
async function copyText(text, doc = document) {
    const clipboard = doc.defaultView && doc.defaultView.navigator.clipboard;
    if (clipboard && typeof clipboard.writeText === 'function') {
        try {
            await clipboard.writeText(text);
            return true;
        } catch (error) {
            // Refused (a window without focus, say): the older way may still be allowed.
            console.warn('Copying through the clipboard API failed:', error);
        }
    }
    return copyByCommand(doc, text);
}

export { copyText };
