// How a chosen file leaves and an offered one arrives: the engines of each link, the direct
// path between two hosts, the router that picks a file's engine (transfer-router.js), and the
// choosers and drops that hand files in. Items are the file view's.

import { AckedTransfers } from './acked-transfer.js';
import { DirectTransfers, PROTOCOL as DIRECT_PROTOCOL, HELLO as DIRECT_HELLO } from './direct-transfer.js';
import {
    PROTOCOL as FOLDER_PROTOCOL, folderToSend, folderOfMime, foldersOfChosenFiles, isFolderBlob, readDroppedFolder,
} from './folder-stream.js';
import { logFailure } from './dom.js';
import { shownName } from './format.js';
import { TransferRouter } from './transfer-router.js';
import { FastTransfers, PROTOCOL, CHANNEL_LABEL, CHANNEL_ID, isFolderInfo } from './transfer.js';
import { DIRECT_RECEIVED_TITLE, DIRECT_SENT_TITLE } from './view-files.js';

// The direct path's engine on a platform without it: the host refuses every command.
const ABSENT_HOST = {
    invoke: () => Promise.reject(new Error('no host')),
    listen: () => Promise.resolve(() => {}),
};
const ROOM_UNKNOWN_TEXT = 'The free space on this device could not be checked.';
// A page that announces this tells the sender when its person saved a file (docs/saved-notice.md).
const SAVED_PROTOCOL = 'saved/1';
const SAVED_NOTICE = 'file_saved';
const MAX_ID_LENGTH = 256;

// `sessions`: the session list; `files`: the file items; `online()`: whether the page is in
// online mode; `updateStatus(...parts)`: the status line.
function createTransfers({ platform, sessions, files, receivedStore, online, updateStatus }) {
    let lastTransferStamp = 0;
    const current = () => sessions.current;
    // The link each file went or came by, by its id: a saved notice goes back, and is taken,
    // only on the link of its file.
    const sentOn = new Map();
    const cameOn = new Map();

    // The direct path between the two hosts, when both have it: files the person chose in the
    // host's chooser go host to host, the page keeps the items.
    const directTransfers = new DirectTransfers({
        host: platform.direct || ABSENT_HOST,
        link: {
            sendControl: (message) => current().link.sendControl(message),
            selectedPair: selectedCandidatePair,
        },
        events: {
            offered: (fileInfo) => router.offered('direct', fileInfo),
            progress: (...args) => router.progress(...args),
            ended: (direction, key, state, code, saveKey) => {
                const session = current();
                if (state === 'failed' && code === 'lost' && !Object.isFrozen(session)) {
                    session.directCutOff += 1;
                }
                router.ended(direction, key, state, code, saveKey);
            },
            changed: () => router.startWaiting(),
            folderChosen: (choice) => onHostFolderChosen(choice),
        },
    });
    // Every transfer, whichever engine it goes by: the choice of engine, Cancel and saving.
    const router = new TransferRouter({
        direct: directTransfers,
        link: () => current().link,
        newId: () => nextTransferId(),
        saveBlob: (record) => files.saveBlob(record),
        events: {
            sending: (record, how) => onSending(record, how),
            offered: (record) => onOffered(record),
            progress: (record, bytes, total) => files.progress(record.direction, record.id, bytes, total),
            ended: (record, state, code) => files.ended(record, state, code),
        },
    });

    // What each link makes its transfer engines from.
    const linkTransfers = {
        fast: {
            protocol: PROTOCOL,
            label: CHANNEL_LABEL,
            id: CHANNEL_ID,
            create: (channel, events) => new FastTransfers({
                channel,
                store: receivedStore,
                events,
            }),
        },
        acked: (link, events) => new AckedTransfers({ link, events }),
    };

    // What a new link takes from here: its engines, the protocols to announce, and where its
    // transfers report.
    function linkOptions() {
        return {
            transfers: linkTransfers,
            protocols: directTransfers.available ? [DIRECT_PROTOCOL, FOLDER_PROTOCOL, SAVED_PROTOCOL]
                : [FOLDER_PROTOCOL, SAVED_PROTOCOL],
            events: {
                startFile: (file, protocol) => router.startOnLink(file, protocol),
                fileOffered: (fileInfo, protocol) => router.offered(protocol, fileInfo),
                fileProgress: (...args) => router.progress(...args),
                fileEnded: (...args) => router.ended(...args),
                protocols: (names) => directTransfers.peerProtocols(names),
            },
        };
    }

    // A new link of the current session: the direct path is offered on it.
    function linkStarted(link) {
        link.onControl(DIRECT_HELLO, (message) => directTransfers.handleControl(message));
        link.onControl(SAVED_NOTICE, (message) => {
            const id = message.transferId;
            if (typeof id === 'string' && id.length <= MAX_ID_LENGTH && sentOn.get(id) === link) {
                files.peerSaved(id);
            }
        });
        if (directTransfers.available) {
            directTransfers.startLink().catch(logFailure('Offering the direct path'));
        }
    }

    function linkEnded() {
        directTransfers.endLink();
        router.endLink();
        // Nothing of an ended link is answered or taken any more.
        for (const map of [sentOn, cameOn]) {
            for (const [id, link] of map) {
                if (link !== current().link) {
                    map.delete(id);
                }
            }
        }
        files.endBatches();
    }

    // The person saved a received file: its sender hears so, where it said it understands.
    function saved(id, release) {
        router.saved(id, release);
        const record = router.record(id);
        const link = cameOn.get(id);
        cameOn.delete(id);
        if (!record || !link || link !== current().link || !link.live || !link.peerSpeaks(SAVED_PROTOCOL)) {
            return;
        }
        try {
            link.sendControl({ type: SAVED_NOTICE, transferId: record.transferId });
        } catch (error) {
            logFailure('Telling the other side a file was saved')(error);
        }
    }

    // A sent file that ended unsent can go again while the page holds it and a session is live.
    function canRetry(record) {
        const { file } = record;
        return file instanceof Blob && !isFolderBlob(file) && !record.folder && current().live;
    }

    function retry(record) {
        if (canRetry(record)) {
            whenSendable(record.file);
        }
    }

    // Clock milliseconds, bumped past the last one so that files started together differ.
    function nextTransferId() {
        lastTransferStamp = Math.max(Date.now(), lastTransferStamp + 1);
        return `file-${lastTransferStamp}`;
    }

    // Goes to the current session's peer once nothing holds what is sent; the router picks
    // its engine.
    function whenSendable(file) {
        current().whenSendable(() => router.send(file));
    }

    // A sent item, made before its engine reports on it; one that waits its turn says so.
    function onSending(record, how) {
        if (how === 'queued') {
            files.showWaiting(files.get('sent', record.id));
            return;
        }
        sentOn.set(record.id, current().link);
        files.add({ ...record, key: record.id }, 'sent', {
            transfer: record, title: record.engine === 'direct' ? DIRECT_SENT_TITLE : '',
        });
    }

    // A file the peer offers. Bursts of direct offers are one item; the acknowledged
    // protocol has no receiver's Cancel.
    function onOffered(record) {
        cameOn.set(record.id, current().link);
        if (record.group) {
            files.joinGroup({ ...record, key: record.id });
            return;
        }
        const fileInfo = { ...record, key: record.id };
        if (record.engine === 'acked') {
            files.add(fileInfo, 'received', { transfer: record });
            return;
        }
        if (record.engine === 'direct') {
            fileInfo.folder = folderOfMime(record.type);
        }
        const item = files.addReceiving(fileInfo, () => router.cancel(record.id), {
            transfer: record, title: record.engine === 'direct' ? DIRECT_RECEIVED_TITLE : '',
        });
        if (record.roomUnknown) {
            files.addNote(item, ROOM_UNKNOWN_TEXT);
        }
    }

    // Online, the addresses of the link's selected candidate pair are candidates too: the peer
    // is known to be reachable there. The host's own addresses serve on a LAN.
    async function selectedCandidatePair() {
        const { link } = current();
        if (!online() || !link) {
            return null;
        }
        const stats = Array.from((await link.pc.getStats()).values());
        const byId = (id) => stats.find((s) => s.id === id) || {};
        const transport = stats.find((s) => s.type === 'transport' && s.selectedCandidatePairId) || {};
        const pair = byId(transport.selectedCandidatePairId);
        const address = (id) => {
            const candidate = byId(id);
            return candidate.address || candidate.ip || null;
        };
        return { local: address(pair.localCandidateId), remote: address(pair.remoteCandidateId) };
    }

    // ---- Files handed in

    function chooseFiles(openChooser) {
        directTransfers.noteChooserOpened();
        openChooser();
    }

    function filesChosen(chosen) {
        directTransfers.noteChosen(chosen);
        for (const file of chosen) {
            whenSendable(file);
        }
    }

    // Between two hosts with the direct path, the host reads the folder itself and the page
    // needs none of its files (the webview takes seconds to hand over thousands of them).
    function chooseFolder(openChooser) {
        const { link } = current();
        if (directTransfers.connected && link && link.peerSpeaks(FOLDER_PROTOCOL)) {
            directTransfers.chooseFolder().catch(() => openChooser());
        } else {
            openChooser();
        }
    }

    // The host's chooser walks the folder itself (following no link) and hands the page its
    // files with their paths in a listing of its own; a webview that lists the folder itself
    // gives each file its path instead.
    function folderChosen(chosen) {
        const listed = foldersOfChosenFiles(chosen);
        if (listed.length > 0) {
            for (const { name, entries } of listed) {
                whenSendable(folderToSend(name, entries));
            }
            return;
        }
        directTransfers.takeFolderChoice(chosen).then((choice) => {
            if (!choice) {
                updateStatus('The folder could not be read. Nothing was sent.');
                return;
            }
            const entries = chosen.map((file, i) => ({ path: choice.paths[i], file }))
                .concat(choice.emptyFolders.map((path) => ({ path })));
            const folder = folderToSend(choice.name, entries, isFolderInfo(choice.folder) && Number.isSafeInteger(choice.size)
                ? { size: choice.size, folder: choice.folder } : null);
            folder.directToken = choice.token;
            whenSendable(folder);
        });
    }

    function onHostFolderChosen(choice) {
        if (!isFolderInfo(choice.folder)) {
            return;
        }
        const folder = folderToSend(choice.name, [], { size: choice.size, folder: choice.folder });
        folder.directToken = choice.token;
        folder.blob = () => null;
        whenSendable(folder);
    }

    // Files and folders dropped on the window go as if chosen in the dialogs.
    function dropped(droppedFiles, folders) {
        directTransfers.noteDropped(droppedFiles);
        for (const file of droppedFiles) {
            whenSendable(file);
        }
        for (const entry of folders) {
            sendDroppedFolder(entry)
                .catch((error) => updateStatus(`The folder ${shownName(entry.name)} could not be read: ${String(error)}`));
        }
    }

    // A dropped folder the host walked goes by the direct path when it can, read by the host;
    // otherwise the page reads the dropped tree and sends its bytes itself.
    async function sendDroppedFolder(entry) {
        const { link } = current();
        const byHost = link && link.peerSpeaks(FOLDER_PROTOCOL) ? await directTransfers.takeDroppedFolder(entry.name) : null;
        if (byHost) {
            onHostFolderChosen(byHost);
            return;
        }
        const { name, entries } = await readDroppedFolder(entry);
        whenSendable(folderToSend(name, entries));
    }

    return {
        linkOptions, linkStarted, linkEnded,
        cancel: (id) => router.cancel(id),
        save: (id) => router.save(id),
        saved, canRetry, retry,
        probe: () => directTransfers.probe(),
        chooseFiles, filesChosen, chooseFolder, folderChosen, dropped,
    };
}

export { createTransfers };
