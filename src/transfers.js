// How a chosen file leaves and an offered one arrives: the engines of each link, the direct
// path between two hosts, and the choosers and drops that hand files in. Items are the file
// view's; what waits for the peer is its session's.

import { AckedTransfers } from './acked-transfer.js';
import { DirectTransfers, PROTOCOL as DIRECT_PROTOCOL, HELLO as DIRECT_HELLO } from './direct-transfer.js';
import {
    PROTOCOL as FOLDER_PROTOCOL, folderToSend, isFolderBlob, folderOfMime, foldersOfChosenFiles, readDroppedFolder,
} from './folder-stream.js';
import { logFailure } from './dom.js';
import { shownName } from './format.js';
import { FastTransfers, PROTOCOL, CHANNEL_LABEL, CHANNEL_ID, endingText, isFolderInfo } from './transfer.js';
import { DIRECT_RECEIVED_TITLE, DIRECT_SENT_TITLE } from './view-files.js';

// The direct path's engine on a platform without it: the host refuses every command.
const ABSENT_HOST = {
    invoke: () => Promise.reject(new Error('no host')),
    listen: () => Promise.resolve(() => {}),
};

// `sessions`: the session list; `files`: the file items; `online()`: whether the page is in
// online mode; `updateStatus(...parts)`: the status line.
function createTransfers({ platform, sessions, files, receivedStore, online, updateStatus }) {
    let lastTransferStamp = 0;
    const current = () => sessions.current;

    // The direct path between the two hosts, when both have it: files the person chose in the
    // host's chooser go host to host, the page keeps the items. Files wait in the session
    // while the rendezvous may still succeed.
    const directTransfers = new DirectTransfers({
        host: platform.direct || ABSENT_HOST,
        link: {
            sendControl: (message) => current().link.sendControl(message),
            selectedPair: selectedCandidatePair,
        },
        events: {
            offered: (fileInfo) => onDirectOffered(fileInfo),
            progress: (...args) => files.progress(...args),
            ended: (direction, key, state, code, saveKey) => {
                const session = current();
                if (state === 'failed' && code === 'lost' && !Object.isFrozen(session)) {
                    session.directCutOff += 1;
                }
                files.ended(direction, key, state, code, saveKey === null ? null : { directKey: saveKey });
            },
            changed: () => startDirectWaiting(),
            folderChosen: (choice) => onHostFolderChosen(choice),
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
                digest: (bytes) => crypto.subtle.digest('SHA-256', bytes),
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
            protocols: directTransfers.available ? [DIRECT_PROTOCOL, FOLDER_PROTOCOL] : [FOLDER_PROTOCOL],
            events: {
                startFile,
                fileOffered: (fileInfo, protocol) => (protocol === PROTOCOL
                    ? onFastOffered(fileInfo) : files.add(fileInfo, 'received')),
                fileProgress: files.progress,
                fileEnded: files.ended,
                protocols: (names) => directTransfers.peerProtocols(names),
            },
        };
    }

    // A new link of the current session: the direct path is offered on it.
    function linkStarted(link) {
        link.onControl(DIRECT_HELLO, (message) => directTransfers.handleControl(message));
        if (directTransfers.available) {
            directTransfers.startLink().catch(logFailure('Offering the direct path'));
        }
    }

    function linkEnded(session) {
        directTransfers.endLink();
        if (!Object.isFrozen(session)) {
            session.directWaiting.length = 0;
        }
    }

    // ---- Sending files

    // Clock milliseconds, bumped past the last one so that files started together differ.
    function nextTransferId() {
        lastTransferStamp = Math.max(Date.now(), lastTransferStamp + 1);
        return `file-${lastTransferStamp}`;
    }

    // Goes to the current session once nothing holds what is sent.
    function whenSendable(file) {
        current().whenSendable(() => sendFile(file));
    }

    // A file the host handed out a token for goes by the direct path when it is up; the link
    // picks the protocol of every other file and hands it back to one of the two below.
    function sendFile(file) {
        const session = current();
        if (session.link) {
            session.directWaiting.push(file);
            startDirectWaiting();
        }
    }

    function startDirectWaiting() {
        const session = current();
        const waiting = session.directWaiting;
        while (waiting.length > 0 && session.link) {
            // A folder goes by the direct path only to a page that takes folders.
            const next = waiting[0];
            const route = isFolderBlob(next) && !session.link.peerSpeaks(FOLDER_PROTOCOL) ? null : directTransfers.route(next);
            if (route === 'wait') {
                return;
            }
            const file = waiting.shift();
            if (route) {
                sendFileDirect(file, route.token);
            } else {
                session.link.sendFile(file);
            }
        }
    }

    // A folder goes as one transfer to a peer that takes folders; any other peer gets its files
    // one by one, by the protocol the link chose.
    function startFile(file, protocol) {
        const fast = protocol === PROTOCOL;
        if (!isFolderBlob(file)) {
            (fast ? sendFileFast : sendFileAcked)(file);
            return;
        }
        if (fast && current().link.peerSpeaks(FOLDER_PROTOCOL) && file.blob()) {
            sendFileFast(file.blob());
            return;
        }
        if (file.entries.length === 0 && file.folder.files > 0) {
            // Chosen for the direct path, which went down before it could go: the page has
            // none of its files.
            const transferId = nextTransferId();
            files.add({ name: file.name, size: file.size, type: file.type, transferId, folder: file.folder }, 'sent');
            files.markFailed(transferId, 'sent', endingText('lost'));
            return;
        }
        for (const entry of file.entries) {
            if (entry.file) {
                (fast ? sendFileFast : sendFileAcked)(entry.file);
            }
        }
    }

    // The engine sends a few files at a time; the others say they wait their turn.
    function sendFileFast(file) {
        const engine = current().link.fast;
        const transferId = nextTransferId();
        const record = files.add({
            name: file.name, size: file.size, type: file.type, transferId: transferId, folder: file.folder || null,
        }, 'sent');
        record.engine = engine;
        if (!engine.send(file, transferId)) {
            files.markCancelled(transferId, 'sent');
        } else if (engine.isWaiting(transferId)) {
            files.showWaiting(record);
        }
    }

    function cancelSending(record) {
        const { key } = record;
        if (directTransfers.owns('outgoing', key)) {
            directTransfers.cancel('outgoing', key);
            return;
        }
        const { engine } = record;
        const { link } = current();
        if (engine) {
            engine.cancelOutgoing(key);
        } else if (link) {
            link.acked.cancel(key);
        }
    }

    // A received item's Cancel goes to the engine of the link it came on.
    function onFastOffered(fileInfo) {
        const engine = current().link.fast;
        const record = files.addReceiving(fileInfo, () => engine.cancelIncoming(fileInfo.key));
        record.engine = engine;
    }

    function sendFileAcked(file) {
        const { link } = current();
        const transferId = nextTransferId();
        const record = files.add({ name: file.name, size: file.size, type: file.type, transferId: transferId }, 'sent');
        link.acked.send(file, transferId);
        // This protocol sends one file at a time: the others say they wait their turn.
        const queue = link.acked.sendQueue;
        if (queue.includes(transferId) && queue[0] !== transferId) {
            files.showWaiting(record);
        }
    }

    // ---- The direct path

    function sendFileDirect(file, token) {
        const transferId = nextTransferId();
        files.add({
            name: file.name, size: file.size, type: file.type, transferId: transferId, folder: file.folder || null,
        }, 'sent', { title: DIRECT_SENT_TITLE });
        directTransfers.send(token, file, transferId);
    }

    function onDirectOffered(offer) {
        if (offer.group) {
            files.joinGroup(offer);
            return;
        }
        const fileInfo = { ...offer, folder: folderOfMime(offer.type) };
        files.addReceiving(fileInfo, () => directTransfers.cancel('incoming', fileInfo.key), { title: DIRECT_RECEIVED_TITLE });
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
        linkOptions, linkStarted, linkEnded, cancelSending,
        saveDirect: (saveKey) => directTransfers.save(saveKey),
        cancelDirect: (key) => directTransfers.cancel('incoming', key),
        probe: () => directTransfers.probe(),
        chooseFiles, filesChosen, chooseFolder, folderChosen, dropped,
    };
}

export { createTransfers };
