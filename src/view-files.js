// File items in the history: one record per item holds all the page knows of it (its
// element, the engine its Cancel and saving go to, its clock, whether it runs or waits to be
// saved, where its bytes are); a burst of direct offers is one group item, and files that
// arrive together are a batch under one Save all.

import { isPlainObject } from './acked-transfer.js';
import { makeActionButton, makeIcon, setIconLabel } from './dom.js';
import { formatFileSize, percentOf, shownName } from './format.js';
import { describeProgress, endingText } from './transfer.js';

const PROGRESS_TEXT_INTERVAL_MS = 1000;
// Which way a file went, where that helps: the tooltip of its item.
const DIRECT_SENT_TITLE = 'Sent straight from this device to the other one';
const DIRECT_RECEIVED_TITLE = 'Received straight from the other device onto this one';
const WAITING_TEXT = 'Waiting for the files before it';
const GROUP_LISTED = 200;
// Received files offered within this long of the one before arrive together: one batch.
const BATCH_GAP_MS = 1000;
const FULL_SENT_TEXT = 'All sent \u00b7 waiting for the other device to confirm';
const FULL_RECEIVED_TEXT = 'All received \u00b7 checking the file';
const GROUP_STATE_WORDS = {
    running: 'arriving', ready: 'received', saving: 'saving', saved: 'saved', failed: 'failed', cancelled: 'cancelled',
};

function describeFolder(folder, asSent = false) {
    const count = folder.files === 1 ? '1 file' : `${folder.files.toLocaleString('en-US')} files`;
    return `Folder \u00b7 ${count}${asSent ? ' (as sent)' : ''} \u00b7 ${formatFileSize(folder.bytes)}`;
}

function countOf(n, one, many) {
    return n === 1 ? `1 ${one}` : `${n.toLocaleString('en-US')} ${many}`;
}

// The folder part of a path the host gave, either separator.
function folderOf(path) {
    return path.slice(0, Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))) || path;
}

// The host's answer as people read it (under the home folder with "~"), the full path where
// it gave no shorter one.
function shownPath(saved) {
    return typeof saved.shown === 'string' && saved.shown !== '' ? saved.shown : saved.path;
}

// Whoever scrolls the history: a grown item is brought into view, no further than needed.
function bringIntoView(element) {
    window.requestAnimationFrame(() => element.scrollIntoView({ block: 'nearest' }));
}

// An item's element and the parts every file item has, empty.
function makeItemParts(className, iconClasses) {
    const item = document.createElement('div');
    item.className = className;
    const info = document.createElement('div');
    info.className = 'file-info';
    const icon = document.createElement('div');
    icon.className = 'file-icon';
    icon.append(makeIcon(iconClasses));
    const details = document.createElement('div');
    details.className = 'file-details';
    const [name, size, stats] = ['file-name', 'file-size', 'file-transfer-stats'].map((spanClass) => {
        const span = document.createElement('span');
        span.className = spanClass;
        return span;
    });
    details.append(name, size, stats);
    info.append(icon, details);
    const progress = document.createElement('progress');
    progress.className = 'file-progress';
    progress.max = 100;
    progress.value = 0;
    const actionArea = document.createElement('div');
    actionArea.className = 'action-area';
    return { item, info, name, size, progress, actionArea };
}

// `chat`: the history the items go into (append(element)); `attention`: arrivals are noticed;
// `saving`: the platform's saving, or null where the page downloads by itself; `events`, by
// the transfer's id: cancel(id), save(id) -> Promise, saved(id, release); retry(transfer)
// (optional) sends a sent item's file again and canRetry(transfer) says whether it can;
// autoSave() says whether what arrives now is saved without asking; peerName() names the
// other side ('' when unknown); and changed() when what closing would lose may have changed.
function createFileItems(chat, attention, saving, events) {
    const canRetry = (transfer) => Boolean(events.canRetry && transfer && events.canRetry(transfer));
    const autoSave = () => Boolean(events.autoSave && events.autoSave());
    const peerName = () => (events.peerName ? events.peerName() : '');
    // Items by direction and key: a sent item by the identifier this page picked, a received
    // one by the key its engine made of the protocol, the link and the transfer.
    const items = { sent: new Map(), received: new Map() };
    // Received items and group members by where their bytes are (a blob URL or the host's key).
    const byUrl = new Map();
    // Items (and groups) whose transfer runs, and received files never saved: counted as they
    // change, so that no change has to look at every item.
    let running = 0;
    let unsaved = 0;

    function setRunning(record, on) {
        if (record.running !== on) {
            record.running = on;
            running += on ? 1 : -1;
        }
    }

    function setUnsaved(record, on) {
        if (record.unsaved !== on) {
            record.unsaved = on;
            unsaved += on ? 1 : -1;
        }
    }

    function get(direction, key) {
        return items[direction].get(key) || null;
    }

    // `transfer`: the router's record of the item's transfer.
    function add(fileInfo, direction, { title = '', transfer = null } = {}) {
        const key = fileInfo.key || fileInfo.transferId;
        if (direction === 'received') {
            attention.file(shownName(fileInfo.name), formatFileSize(fileInfo.size), peerName());
        }
        const { item, name, size, progress: bar, actionArea, info } = makeItemParts(
            `file-message ${direction}`, fileInfo.folder ? 'fa-solid fa-folder' : 'fa-solid fa-file-lines');
        const record = {
            direction, key, element: item, folder: Boolean(fileInfo.folder), transfer,
            clock: null, running: false, unsaved: false, url: null, saved: false, saving: false,
            cancelledHere: false, batch: null, cancel: null,
        };
        item.id = `transfer-${fileInfo.transferId}`;
        name.textContent = shownName(fileInfo.name);
        // A received folder's counts are the sender's word until saving counts what it held.
        size.textContent = fileInfo.folder ? describeFolder(fileInfo.folder, direction === 'received')
            : formatFileSize(fileInfo.size);

        const button = document.createElement('button');
        if (direction === 'sent') {
            button.className = 'cancel-btn';
            setIconLabel(button, 'fa-solid fa-times', ' Cancel');
            button.onclick = () => {
                record.cancelledHere = true;
                events.cancel(key);
            };
        } else {
            button.className = 'download-btn';
            button.disabled = true;
            // A still mark: anything that moves repaints the whole window while the file arrives.
            setIconLabel(button, 'fa-solid fa-circle-down', ' Receiving...');
        }
        actionArea.append(button);

        item.append(info, bar, actionArea);
        if (title) {
            item.title = title;
        }
        items[direction].set(key, record);
        setRunning(record, true);
        chat.append(item);
        if (direction === 'received') {
            joinBatch(record);
        }
        events.changed();
        return record;
    }

    // A received item whose Cancel reaches the sender: the faster protocols have one.
    function addReceiving(fileInfo, onCancel, options) {
        const record = add(fileInfo, 'received', options);
        const cancel = document.createElement('button');
        cancel.className = 'cancel-btn';
        setIconLabel(cancel, 'fa-solid fa-times', ' Cancel');
        // Decline all of its batch ends it as this Cancel does.
        record.cancel = () => {
            record.cancelledHere = true;
            onCancel();
        };
        cancel.onclick = record.cancel;
        record.element.querySelector('.action-area').append(cancel);
        drawBatch(record.batch);
        return record;
    }

    // A line of its own under the item.
    function addNote(record, text) {
        const note = document.createElement('div');
        note.className = 'file-note';
        note.textContent = text;
        record.element.append(note);
    }

    // A sent item that waits for the files before it.
    function showWaiting(record) {
        record.element.querySelector('.file-transfer-stats').textContent = WAITING_TEXT;
    }

    // Bar, percentage, speed and time left at most once a second (and at the end): every
    // repaint costs the webview a whole frame, which a fast transfer feels.
    function progress(direction, key, bytes, total) {
        if (direction === 'received' && groupProgress(key, bytes)) {
            return;
        }
        const record = get(direction, key);
        if (!record) {
            return;
        }
        const now = Date.now();
        if (!record.clock) {
            record.clock = { start: now, shown: 0 };
        }
        const { clock } = record;
        if (now - clock.shown >= PROGRESS_TEXT_INTERVAL_MS || bytes >= total) {
            clock.shown = now;
            // The bar and the words say the same: at the end, what the item still waits for.
            const bar = record.element.querySelector('.file-progress');
            const full = bytes >= total;
            const percent = full ? 100 : Math.floor((bytes / total) * 100);
            if (bar.value !== percent) {
                bar.value = percent;
            }
            let text = describeProgress(bytes, total, clock.start, now);
            if (full) {
                text = direction === 'sent' ? FULL_SENT_TEXT : FULL_RECEIVED_TEXT;
            }
            record.element.querySelector('.file-transfer-stats').textContent = text;
        }
    }

    function showEndState(record, stateClass, iconClasses, text) {
        setRunning(record, false);
        const item = record.element;
        const stats = item.querySelector('.file-transfer-stats');
        if (stats) {
            stats.textContent = '';
        }
        item.querySelector('.file-progress').classList.add('hidden');
        const status = document.createElement('span');
        status.className = `file-status-text ${stateClass}`;
        setIconLabel(status, iconClasses, text);
        item.querySelector('.action-area').replaceChildren(status);
        drawBatch(record.batch);
    }

    // The other side has the file: "Delivered", then "Saved" once it says it saved it.
    function markCompleted(key) {
        const record = get('sent', key);
        if (record) {
            showEndState(record, 'completed', 'fa-solid fa-check-circle', ' Delivered');
            record.element.dataset.state = 'delivered';
            if (record.savedEarly) {
                peerSaved(key);
            }
        }
    }

    // The other side saved a file it had from this page (a key of ours it names). Its word comes
    // on the control channel and may overtake the end of the file on the file's own channel: it
    // then counts once the file is delivered.
    function peerSaved(key) {
        const record = get('sent', key);
        if (record && !record.element.dataset.state) {
            record.savedEarly = true;
            return;
        }
        if (record && record.element.dataset.state === 'delivered') {
            record.element.dataset.state = 'saved';
            const status = record.element.querySelector('.action-area .file-status-text');
            status.classList.add('saved');
            setIconLabel(status, 'fa-solid fa-floppy-disk', ' Saved');
            status.title = 'The other person saved this file';
        }
    }

    // Who ended it: this side's Cancel, the end of the session, or the other side. A sender
    // that knows no more (its own file could not be read) says no more.
    function cancelledText(record, code) {
        if (record.cancelledHere) {
            return ' You cancelled';
        }
        if (code === 'lost') {
            return ' Cancelled: the session ended';
        }
        return code === 'peer-cancelled' || record.direction === 'received' ? ' Cancelled by the other person' : ' Cancelled';
    }

    function markCancelled(key, direction, code) {
        const record = get(direction, key);
        if (record) {
            showEndState(record, 'cancelled', 'fa-solid fa-ban', cancelledText(record, code));
            record.element.classList.add('cancelled');
            if (record.cancelledHere || code === 'peer-cancelled') {
                offerRetry(record, code);
            }
        }
    }

    function markFailed(key, direction, code) {
        const record = get(direction, key);
        if (record) {
            showEndState(record, 'failed', 'fa-solid fa-triangle-exclamation', ` ${endingText(code)}`);
            record.element.classList.add('failed');
            offerRetry(record, code);
        }
    }

    // A sent file this page still holds goes again as a new item; this one stays as it ended.
    // Not when the session itself ended: nothing can go again there.
    function offerRetry(record, code) {
        if (record.direction !== 'sent' || code === 'lost' || !canRetry(record.transfer)) {
            return;
        }
        const area = record.element.querySelector('.action-area');
        const retry = makeActionButton('retry-btn', 'fa-solid fa-rotate-right', ' Retry', () => {
            retry.remove();
            events.retry(record.transfer);
        });
        area.append(retry);
    }

    function setUrl(record, url) {
        record.url = url;
        byUrl.set(url, { record });
        // Shown on the element too, for whoever reads the history.
        record.element.dataset.downloadUrl = url;
    }

    function completeReceive(key, transfer) {
        const record = get('received', key);
        if (!record) {
            return;
        }
        const item = record.element;
        setRunning(record, false);
        setUnsaved(record, true);
        item.querySelector('.file-progress').classList.add('hidden');
        item.querySelector('.file-transfer-stats').textContent = '';
        const receiverCancel = item.querySelector('.action-area .cancel-btn');
        if (receiverCancel) {
            receiverCancel.remove();
        }
        const button = item.querySelector('.download-btn');
        button.disabled = false;
        setIconLabel(button, 'fa-solid fa-download', ' Download');
        // The host answers every save, whichever engine brought the file, as for any download;
        // the URL names the item in its answer.
        const url = transfer.url;
        setUrl(record, url);
        // A page that saves by itself writes from the blob (Save all of several at once).
        record.blob = saving !== null && saving.inPage ? transfer.blob || null : null;
        // Download saves whenever pressed (a page without a host hears no answer to wait for).
        button.onclick = () => saveRecord(record, true);
        drawBatch(record.batch);
        if (autoSave()) {
            saveRecord(record);
        }
    }

    // Save all and saving without asking skip an item on its way or saved; Download (`again`)
    // saves once more.
    function saveRecord(record, again = false) {
        if (record.url === null || (!again && (record.saving || record.saved))) {
            return;
        }
        const { url } = record;
        record.saving = true;
        events.save(record.key).catch((error) => onDownloadFailed({ payload: { url, error: String(error) } }));
    }

    function download(url, name) {
        const link = document.createElement('a');
        link.href = url;
        link.download = name;
        document.body.append(link);
        link.click();
        link.remove();
    }

    // A received blob of this page's engines: a download of its URL. The host writes a
    // folder out of its stream: it is told first that this download is one. A page in a
    // browser saves it itself.
    async function saveBlob(transfer) {
        const record = get('received', transfer.id);
        const name = record.element.querySelector('.file-name').textContent;
        if (saving !== null && saving.inPage) {
            await saveInPage(record, transfer, name);
            return;
        }
        const folder = record.folder && saving !== null;
        if (folder) {
            await saving.saveFolder(transfer.url, name);
        }
        download(transfer.url, folder ? `${name}.dwfold` : name);
    }

    // Where a browser put what it saved, in words; `folder`: the folder Save all picked.
    const SAVED_TEXTS = {
        picker: (name) => `Saved as ${name}`,
        'in-folder': (name, folder) => (folder ? `Saved as ${name} in ${folder}` : `Saved as ${name}`),
        directory: (name, folder) => (folder ? `Saved as the folder ${name} in ${folder}` : `Saved as the folder ${name}`),
        'zip-picker': (name) => `Saved as ${name}`,
        download: (name) => `Downloaded as ${name}`,
        'zip-download': (name) => `Downloaded as ${name}`,
    };

    function showSaving(record, bytes) {
        const button = record.element.querySelector('.download-btn');
        const size = Math.max(1, record.blob ? record.blob.size : bytes);
        setIconLabel(button, 'fa-solid fa-spinner fa-spin', ` Saving... ${Math.min(100, percentOf(bytes, size))}%`);
    }

    // Saving in the browser: called from the Download click, it reaches the picker before any
    // await.
    async function saveInPage(record, transfer, name) {
        const button = record.element.querySelector('.download-btn');
        const save = record.folder ? saving.saveFolder : saving.saveFile;
        let result;
        button.disabled = true;
        try {
            result = await save(transfer.blob, name, (bytes) => showSaving(record, bytes));
        } catch (error) {
            savedInPage(record, null, error);
            return;
        }
        savedInPage(record, result, null);
    }

    // What a save in the browser came to: `result` as the save answered, or `error`. A written
    // file lets its stored parts go; a download keeps them (the browser says nothing of when it
    // is done), and Download stays to save it again.
    function savedInPage(record, result, error) {
        const item = record.element;
        const button = item.querySelector('.download-btn');
        if (button) {
            button.disabled = false;
            setIconLabel(button, 'fa-solid fa-download', ' Download');
        }
        if (error) {
            onDownloadFailed({ payload: { url: record.url, error: error && error.message ? error.message : String(error) } });
            return;
        }
        // Closing the picker leaves the item as it was: Save all offers it again.
        record.saving = false;
        if (!result.saved) {
            drawBatch(record.batch);
            return;
        }
        record.saved = true;
        record.savedIn = result.folder || '';
        item.dataset.saved = 'true';
        setUnsaved(record, false);
        if (Number.isSafeInteger(result.files) && Number.isSafeInteger(result.bytes)) {
            item.querySelector('.file-size').textContent = describeFolder({ files: result.files, bytes: result.bytes });
        }
        let place = item.querySelector('.file-saved');
        if (!place) {
            place = document.createElement('div');
            place.className = 'file-saved';
            item.append(place);
        }
        const where = document.createElement('span');
        where.className = 'file-saved-to';
        where.textContent = (SAVED_TEXTS[result.how] || SAVED_TEXTS.download)(result.name, result.folder);
        place.replaceChildren(where);
        if (result.how !== 'download' && result.how !== 'zip-download') {
            events.saved(record.key, () => releaseSavedFile(record));
        }
        drawBatch(record.batch);
        events.changed();
    }

    // Save all of several in a browser, from its click: one folder picked for all of them where
    // the browser can write one (a picker each would be refused past the first), downloads
    // otherwise. Each item says what became of it.
    async function saveAllInPage(batch, members) {
        const toSave = members.map((m) => ({
            blob: m.blob, name: m.element.querySelector('.file-name').textContent, folder: Boolean(m.folder),
        }));
        for (const m of members) {
            m.saving = true;
            m.element.querySelector('.download-btn').disabled = true;
        }
        drawBatch(batch);
        let answer;
        try {
            answer = await saving.saveAll(toSave, {
                onProgress: (i, bytes) => showSaving(members[i], bytes),
                onItem: (i, result, error) => savedInPage(members[i], result, error),
            });
        } catch (error) {
            for (const m of members) {
                savedInPage(m, null, error);
            }
            return;
        }
        if (!answer.saved) {
            for (const m of members) {
                savedInPage(m, answer, null);
            }
        }
    }

    // `code` says why a transfer ended (endingText has its words). `transfer`: the router's
    // record.
    function ended(transfer, state, code) {
        const { direction, id: key } = transfer;
        if (direction === 'received' && groupEnded(key, state, transfer)) {
            return;
        }
        const record = get(direction, key);
        if (record) {
            record.clock = null;
        }
        if (state === 'completed') {
            markCompleted(key);
        } else if (state === 'ready') {
            completeReceive(key, transfer);
        } else if (state === 'cancelled') {
            markCancelled(key, direction, code);
        } else {
            markFailed(key, direction, code);
        }
        events.changed();
    }

    // The host could not save a download: the item says so, and Download stays to try again.
    function onDownloadFailed(event) {
        const failure = event ? event.payload : null;
        if (!isPlainObject(failure) || typeof failure.url !== 'string') {
            return;
        }
        if (groupSaveAnswered(failure.url, '', String(failure.error))) {
            return;
        }
        const found = byUrl.get(failure.url);
        if (!found || !found.record) {
            return;
        }
        found.record.saving = false;
        drawBatch(found.record.batch);
        const area = found.record.element.querySelector('.action-area');
        let status = area.querySelector('.file-status-text.failed');
        if (!status) {
            status = document.createElement('span');
            status.className = 'file-status-text failed';
            area.prepend(status);
            area.querySelector('.download-btn').addEventListener('click', () => status.remove(), { once: true });
        }
        setIconLabel(status, 'fa-solid fa-triangle-exclamation', ` Save failed: ${String(failure.error)}`);
    }

    // A host command on the saved file: its refusal is shown on the item.
    function onSavedFile(element, command, path) {
        command(path).catch((error) => {
            element.querySelector('.file-saved-to').textContent = `Could not do that: ${String(error)}`;
        });
    }

    // The host saved a download: the item says where, and offers to open it or its folder.
    function onDownloadSaved(event) {
        const saved = event ? event.payload : null;
        if (!isPlainObject(saved) || typeof saved.url !== 'string' || typeof saved.path !== 'string') {
            return;
        }
        if (groupSaveAnswered(saved.url, saved.path, null, shownPath(saved))) {
            return;
        }
        const found = byUrl.get(saved.url);
        if (!found || !found.record) {
            return;
        }
        const { record } = found;
        const item = record.element;
        record.saved = true;
        record.saving = false;
        item.dataset.saved = 'true';
        setUnsaved(record, false);
        // Saved: Download gives way to what can be done with the file.
        const downloadBtn = item.querySelector('.download-btn');
        if (downloadBtn) {
            downloadBtn.remove();
        }
        // A folder says what its verified stream held, not what the sender's offer claimed.
        const counts = saved.folder;
        const size = item.querySelector('.file-size');
        if (isPlainObject(counts) && Number.isSafeInteger(counts.files) && Number.isSafeInteger(counts.bytes) && size) {
            size.textContent = describeFolder(counts);
        }
        events.saved(record.key, () => releaseSavedFile(record));
        let place = item.querySelector('.file-saved');
        if (!place) {
            place = document.createElement('div');
            place.className = 'file-saved';
            item.append(place);
        }
        const where = document.createElement('span');
        where.className = 'file-saved-to';
        where.textContent = `Saved to ${shownPath(saved)}`;
        where.title = saved.path;
        where.dataset.path = saved.path;
        const path = saved.path;
        // Open only where the host will take the file: programs and scripts get their folder.
        const open = saved.canOpen === true ? [makeActionButton('open-file-btn', 'fa-solid fa-up-right-from-square',
            ' Open', () => onSavedFile(item, saving.open, path))] : [];
        place.replaceChildren(where, ...open,
            makeActionButton('show-file-btn', 'fa-solid fa-folder-open', ' Show in folder',
                () => onSavedFile(item, saving.showInFolder, path)));
        drawBatch(record.batch);
        bringIntoView(item);
        events.changed();
    }

    // The saved file's stored parts are about to go: its blob goes first, and with it Download.
    function releaseSavedFile(record) {
        URL.revokeObjectURL(record.url);
        byUrl.delete(record.url);
        record.url = null;
        record.blob = null;
        delete record.element.dataset.downloadUrl;
        const button = record.element.querySelector('.download-btn');
        if (button) {
            button.remove();
        }
    }

    // What closing the window now would lose, in words; empty when nothing.
    function closeLoss() {
        const parts = [];
        if (running > 0) {
            parts.push(running === 1 ? 'a transfer is still running' : `${running} transfers are still running`);
        }
        if (unsaved > 0) {
            parts.push(unsaved === 1 ? 'a received file was never saved' : `${unsaved} received files were never saved`);
        }
        return parts.join(' and ');
    }

    // ---- Files that arrive together

    // Received items offered within BATCH_GAP_MS of each other: once there are two, a header
    // above the first counts them and offers Save all for those ready and not saved, and
    // Decline all for those still arriving that this side can cancel.
    let openBatch = null;

    function joinBatch(record) {
        const now = Date.now();
        if (openBatch === null || now - openBatch.last > BATCH_GAP_MS || !openBatch.first.isConnected) {
            openBatch = { members: [], last: now, first: record.element, header: null };
        }
        openBatch.last = now;
        openBatch.members.push(record);
        record.batch = openBatch;
        if (openBatch.members.length === 2) {
            openBatch.header = makeBatchHeader(openBatch);
            openBatch.first.before(openBatch.header);
            for (const member of openBatch.members) {
                member.element.classList.add('batched');
            }
        } else if (openBatch.header) {
            record.element.classList.add('batched');
        }
        drawBatch(openBatch);
    }

    function makeBatchHeader(batch) {
        const header = document.createElement('div');
        header.className = 'file-batch';
        const text = document.createElement('span');
        text.className = 'file-batch-text';
        const saveAll = makeActionButton('save-all-btn batch-save-all-btn', 'fa-solid fa-download', ' Save all',
            () => saveBatch(batch));
        const declineAll = makeActionButton('cancel-btn batch-decline-all-btn', 'fa-solid fa-ban', ' Decline all',
            () => declineBatch(batch));
        header.append(text, saveAll, declineAll);
        return header;
    }

    function declineBatch(batch) {
        for (const member of batch.members) {
            if (member.running && member.cancel) {
                member.cancel();
            }
        }
    }

    function saveBatch(batch) {
        if (saving !== null && saving.inPage && saving.saveAll) {
            const ready = batch.members.filter((m) => m.url !== null && m.blob && !m.saving && !m.saved);
            if (ready.length > 1) {
                saveAllInPage(batch, ready);
                return;
            }
        }
        for (const member of batch.members) {
            saveRecord(member);
        }
        drawBatch(batch);
    }

    function drawBatch(batch) {
        if (!batch || !batch.header) {
            return;
        }
        let ready = 0;
        let saved = 0;
        let savedPath = '';
        // The folder a browser's Save all wrote into, by its name.
        let savedIn = '';
        for (const m of batch.members) {
            if (m.saved) {
                saved += 1;
                // Only the host names a path; a browser says only which name it saved as.
                const where = m.element.querySelector('.file-saved-to[data-path]');
                savedPath = where ? where.textContent.replace(/^Saved to /, '') : savedPath;
                savedIn = m.savedIn || savedIn;
            } else if (m.url !== null && !m.saving) {
                ready += 1;
            }
        }
        const words = [`${countOf(batch.members.length, 'file', 'files')} from ${peerName() || 'the other device'}`];
        if (saved > 0) {
            const count = saved.toLocaleString('en-US');
            if (savedPath !== '') {
                words.push(`${count} saved to ${folderOf(savedPath)}`);
            } else {
                words.push(savedIn === '' ? `${count} saved` : `${count} saved in ${savedIn}`);
            }
        }
        batch.header.querySelector('.file-batch-text').textContent = words.join(' \u00b7 ');
        const button = batch.header.querySelector('.save-all-btn');
        button.classList.toggle('hidden', ready === 0);
        button.disabled = ready === 0;
        const declinable = batch.members.some((m) => m.running && m.cancel);
        const decline = batch.header.querySelector('.batch-decline-all-btn');
        decline.classList.toggle('hidden', !declinable);
        decline.disabled = !declinable;
    }

    // ---- Many files at once

    // A burst of direct offers is one item: its counts, one bar, Cancel and Save all, and the
    // files listed on demand. Its element is redrawn at most once a frame, whatever the events.
    const groups = new Map();
    const groupOfKey = new Map();

    function joinGroup(offer) {
        let group = groups.get(offer.group);
        if (!group) {
            group = makeGroup(offer.group);
            groups.set(offer.group, group);
            attention.file(shownName(offer.name), formatFileSize(offer.size));
        }
        const size = Number.isSafeInteger(offer.size) && offer.size > 0 ? offer.size : 0;
        group.members.set(offer.key, { name: offer.name, size, bytes: 0, state: 'running', saveKey: null, saveError: '' });
        groupOfKey.set(offer.key, group);
        redrawGroup(group);
    }

    function makeGroup(name) {
        const { item: element, info, progress: bar, actionArea } = makeItemParts(
            'file-message received file-group', 'fa-solid fa-layer-group');
        element.dataset.group = name;
        element.title = DIRECT_RECEIVED_TITLE;
        const list = document.createElement('details');
        list.className = 'file-group-list';
        const summary = document.createElement('summary');
        summary.textContent = 'Files';
        const entries = document.createElement('ol');
        list.append(summary, entries);
        element.append(info, bar, actionArea, list);
        chat.append(element);
        const group = {
            element, members: new Map(), pending: false, actions: '', lastSavedPath: '', lastShownPath: '', running: false,
            unsaved: false,
        };
        list.addEventListener('toggle', () => redrawGroup(group));
        return group;
    }

    function redrawGroup(group) {
        if (!group.pending) {
            group.pending = true;
            window.requestAnimationFrame(() => {
                group.pending = false;
                drawGroup(group);
            });
        }
    }

    // Cancelled files only count as such; the item's files and size are the others.
    function drawGroup(group) {
        const n = { running: 0, ready: 0, saving: 0, saved: 0, failed: 0, cancelled: 0, saveFailed: 0 };
        let size = 0;
        let bytes = 0;
        let saveError = '';
        for (const m of group.members.values()) {
            n[m.state] += 1;
            if (m.state !== 'cancelled') {
                size += m.size;
                bytes += Math.min(m.bytes, m.size);
            }
            if (m.saveError) {
                n.saveFailed += 1;
                saveError = m.saveError;
            }
        }
        const files = group.members.size - n.cancelled;
        const { element } = group;
        element.querySelector('.file-name').textContent = countOf(files, 'file', 'files');
        element.querySelector('.file-size').textContent = formatFileSize(size);
        const stats = [];
        if (n.running > 0) {
            stats.push(`${n.running.toLocaleString('en-US')} arriving`);
        }
        const arrived = n.ready + n.saving + n.saved;
        if (arrived > 0) {
            stats.push(`${arrived.toLocaleString('en-US')} received`);
        }
        if (n.failed > 0) {
            stats.push(`${n.failed.toLocaleString('en-US')} failed`);
        }
        if (n.cancelled > 0) {
            stats.push(`${n.cancelled.toLocaleString('en-US')} cancelled`);
        }
        element.querySelector('.file-transfer-stats').textContent = stats.join(' \u00b7 ');
        const bar = element.querySelector('.file-progress');
        bar.classList.toggle('hidden', n.running === 0);
        bar.value = size > 0 ? percentOf(bytes, size) : 100;
        drawGroupActions(group, n);
        if (n.saved > 0 || n.saveFailed > 0) {
            drawGroupSaved(group, n, saveError);
        }
        drawGroupList(group);
        setRunning(group, n.running > 0);
        setUnsaved(group, n.ready + n.saving > 0);
        events.changed();
    }

    // The buttons change only when what they do changes, so a press is never lost to a redraw.
    function drawGroupActions(group, n) {
        const actions = [n.running > 0 ? 'cancel' : '', n.ready > 0 ? 'save' : ''];
        if (n.running + n.ready + n.saving + n.saved === 0) {
            actions.push(n.failed > 0 ? 'failed' : 'cancelled');
        }
        const signature = actions.join(' ');
        if (signature === group.actions) {
            return;
        }
        group.actions = signature;
        const area = group.element.querySelector('.action-area');
        const parts = [];
        if (n.running > 0) {
            parts.push(makeActionButton('cancel-btn', 'fa-solid fa-times', ' Cancel', () => cancelGroup(group)));
        }
        if (n.ready > 0) {
            parts.push(makeActionButton('download-btn save-all-btn', 'fa-solid fa-download', ' Save all', () => saveGroup(group)));
        }
        const status = document.createElement('span');
        if (actions.includes('failed')) {
            status.className = 'file-status-text failed';
            setIconLabel(status, 'fa-solid fa-triangle-exclamation', ' Not received');
            parts.push(status);
        } else if (actions.includes('cancelled')) {
            status.className = 'file-status-text cancelled';
            setIconLabel(status, 'fa-solid fa-ban', ' Cancelled');
            parts.push(status);
        }
        area.replaceChildren(...parts);
    }

    function drawGroupSaved(group, n, saveError) {
        let place = group.element.querySelector('.file-saved');
        if (!place) {
            place = document.createElement('div');
            place.className = 'file-saved';
            const where = document.createElement('span');
            where.className = 'file-saved-to';
            const show = makeActionButton('show-file-btn', 'fa-solid fa-folder-open', ' Show in folder',
                () => onSavedFile(group.element, saving.showInFolder, group.lastSavedPath));
            place.append(where, show);
            group.element.insertBefore(place, group.element.querySelector('.file-group-list'));
        }
        const folder = folderOf(group.lastShownPath || group.lastSavedPath);
        const parts = n.saved > 0 ? [`Saved ${countOf(n.saved, 'file', 'files')} to ${folder}`] : [];
        if (n.saveFailed > 0) {
            parts.push(`${n.saveFailed.toLocaleString('en-US')} could not be saved: ${saveError}`);
        }
        place.querySelector('.file-saved-to').textContent = parts.join(' \u00b7 ');
        place.querySelector('.show-file-btn').classList.toggle('hidden', n.saved === 0);
        bringIntoView(group.element);
    }

    // The list is drawn only while open, and only its first entries.
    function drawGroupList(group) {
        const list = group.element.querySelector('.file-group-list');
        const entries = list.querySelector('ol');
        if (!list.open) {
            entries.replaceChildren();
            return;
        }
        const shown = [];
        for (const m of group.members.values()) {
            if (shown.length === GROUP_LISTED) {
                break;
            }
            const entry = document.createElement('li');
            entry.textContent = `${shownName(m.name)} \u00b7 ${formatFileSize(m.size)} \u00b7 ${GROUP_STATE_WORDS[m.state]}`;
            shown.push(entry);
        }
        if (group.members.size > shown.length) {
            const more = document.createElement('li');
            more.textContent = `and ${(group.members.size - shown.length).toLocaleString('en-US')} more`;
            shown.push(more);
        }
        entries.replaceChildren(...shown);
    }

    function cancelGroup(group) {
        for (const [key, m] of group.members) {
            if (m.state === 'running') {
                events.cancel(key);
            }
        }
    }

    function saveGroup(group) {
        for (const [key, m] of group.members) {
            if (m.state === 'ready') {
                saveMember(key, m);
            }
        }
        redrawGroup(group);
    }

    function saveMember(key, m) {
        m.state = 'saving';
        m.saveError = '';
        const saveKey = m.saveKey;
        events.save(key).catch((error) => onDownloadFailed({ payload: { url: saveKey, error: String(error) } }));
    }

    // Progress and endings of a group's transfer go to the group: true when it was one.
    // Bytes alone redraw the group at most every PROGRESS_TEXT_INTERVAL_MS, like a file's item.
    function groupProgress(key, bytes) {
        const group = groupOfKey.get(key);
        if (!group) {
            return false;
        }
        const m = group.members.get(key);
        if (m.state === 'running' && Number.isFinite(bytes)) {
            m.bytes = bytes;
        }
        if (!group.progressTimer) {
            group.progressTimer = setTimeout(() => {
                group.progressTimer = null;
                redrawGroup(group);
            }, PROGRESS_TEXT_INTERVAL_MS);
        }
        return true;
    }

    function groupEnded(key, state, transfer) {
        return updateMember(key, (m, group) => {
            groupOfKey.delete(key);
            if (state === 'ready' && transfer.url !== null) {
                m.state = 'ready';
                m.bytes = m.size;
                m.saveKey = transfer.url;
                byUrl.set(transfer.url, { group, member: m, key });
                if (autoSave()) {
                    saveMember(key, m);
                }
            } else {
                m.state = state === 'cancelled' ? 'cancelled' : 'failed';
            }
        });
    }

    function updateMember(key, change) {
        const group = groupOfKey.get(key);
        if (!group) {
            return false;
        }
        change(group.members.get(key), group);
        redrawGroup(group);
        return true;
    }

    // The host's answer to a group's save: true when it was one.
    function groupSaveAnswered(url, path, error, shown = '') {
        const found = byUrl.get(url);
        if (!found || !found.group) {
            return false;
        }
        const { group, member } = found;
        if (error === null) {
            byUrl.delete(url);
            member.state = 'saved';
            member.saveError = '';
            group.lastSavedPath = path;
            group.lastShownPath = shown;
            events.saved(found.key, () => {});
        } else {
            member.state = 'ready';
            member.saveError = error;
        }
        redrawGroup(group);
        return true;
    }

    // Nothing later joins the batches of a session that ended.
    function endBatches() {
        openBatch = null;
    }

    // ---- A file that waits before it can go

    // Its item at once, "Preparing..." with Cancel (`onCancel`), until the transfer's items
    // take its place (takePlace) or it ends unsent (notSent). `file`: a file, a folder to
    // send, or a dropped folder's entry, whose counts are not known yet.
    function addPreparing(file, onCancel) {
        const { item, info, name, size, progress: bar, actionArea } = makeItemParts('file-message sent preparing',
            file.folder || file.isDirectory ? 'fa-solid fa-folder' : 'fa-solid fa-file-lines');
        const record = { element: item, running: false, unsaved: false };
        name.textContent = shownName(file.name);
        if (file.folder) {
            size.textContent = describeFolder(file.folder);
        } else if (file.isDirectory) {
            size.textContent = 'Folder';
        } else {
            size.textContent = formatFileSize(file.size);
        }
        info.querySelector('.file-transfer-stats').textContent = 'Preparing...';
        actionArea.append(makeActionButton('cancel-btn', 'fa-solid fa-times', ' Cancel', () => {
            markPrepared(record, 'cancelled', 'fa-solid fa-ban', ' You cancelled');
            onCancel();
        }));
        item.append(info, bar, actionArea);
        setRunning(record, true);
        chat.append(item);
        events.changed();
        return record;
    }

    // Runs `start`: the items it adds go where the preparing one was, which goes.
    function takePlace(record, start) {
        const history = record.element.parentElement;
        const last = history ? history.lastElementChild : null;
        setRunning(record, false);
        start();
        if (last !== null && record.element.isConnected) {
            for (let next = last.nextElementSibling; next;) {
                const after = next.nextElementSibling;
                record.element.before(next);
                next = after;
            }
        }
        record.element.remove();
        events.changed();
    }

    function notSent(record, text = ' Not sent: the session ended first.') {
        markPrepared(record, 'failed', 'fa-solid fa-triangle-exclamation', text);
    }

    function markPrepared(record, state, iconClasses, text) {
        showEndState(record, state, iconClasses, text);
        record.element.classList.remove('preparing');
        record.element.classList.add(state);
        events.changed();
    }

    return {
        add, addReceiving, addNote, get, showWaiting, progress, ended, saveBlob, joinGroup, onDownloadSaved,
        onDownloadFailed, closeLoss, peerSaved, endBatches, addPreparing, takePlace, notSent,
    };
}

export { createFileItems, DIRECT_SENT_TITLE, DIRECT_RECEIVED_TITLE };
