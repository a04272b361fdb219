// Files dropped on the window: the overlay while something is dragged over it, and what was
// dropped handed on as if chosen in the dialogs.

// `canSend()`: whether a session takes files now; `events`: dropped(files, folderEntries),
// refused().
function createDropOverlay(el, win, canSend, events) {
    // Enter and leave pair up per element under the pointer: the overlay goes when the last
    // leaves, or on the drop.
    let dragDepth = 0;

    function carriesFiles(event) {
        return event.dataTransfer !== null && Array.from(event.dataTransfer.types).includes('Files');
    }

    function hide() {
        dragDepth = 0;
        el.dropOverlay.classList.add('hidden');
    }

    function onDragEnter(event) {
        if (!carriesFiles(event)) {
            return;
        }
        event.preventDefault();
        dragDepth += 1;
        el.dropOverlayText.textContent = canSend() ? 'Drop files or folders here to send them'
            : 'Files and folders can be sent only during a session';
        el.dropOverlay.classList.toggle('refused', !canSend());
        el.dropOverlay.classList.remove('hidden');
    }

    // Dragging over the window never lets the webview open a file in place of the page.
    function onDragOver(event) {
        if (!carriesFiles(event)) {
            return;
        }
        event.preventDefault();
        event.dataTransfer.dropEffect = canSend() ? 'copy' : 'none';
    }

    function onDragLeave(event) {
        if (!carriesFiles(event)) {
            return;
        }
        dragDepth = Math.max(0, dragDepth - 1);
        if (dragDepth === 0) {
            hide();
        }
    }

    function onDrop(event) {
        if (!carriesFiles(event)) {
            return;
        }
        event.preventDefault();
        hide();
        if (!canSend()) {
            events.refused();
            return;
        }
        const files = [];
        const folders = [];
        for (const item of Array.from(event.dataTransfer.items)) {
            if (item.kind !== 'file') {
                continue;
            }
            // Entries must be taken while the drop lasts; they are read afterwards.
            const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
            if (entry && entry.isDirectory) {
                folders.push(entry);
                continue;
            }
            const file = item.getAsFile();
            if (file) {
                files.push(file);
            }
        }
        events.dropped(files, folders);
    }

    function listen() {
        win.addEventListener('dragenter', onDragEnter);
        win.addEventListener('dragover', onDragOver);
        win.addEventListener('dragleave', onDragLeave);
        win.addEventListener('drop', onDrop);
    }

    return { listen };
}

export { createDropOverlay };
