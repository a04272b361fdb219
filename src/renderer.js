import { isPlainObject } from './acked-transfer.js';
import { createAttention } from './attention.js';
import { createConsent } from './consent.js';
import { openDeviceIdentity } from './device-identity.js';
import { isolatedName, logFailure, pageElements } from './dom.js';
import { shownName } from './format.js';
import { createIdentityCheck } from './identity-check.js';
import { createLanMode } from './mode-lan.js';
import { createOnlineMode } from './mode-online.js';
import { PRESENCE_PROTOCOL } from './pairing-secret.js';
import { PeerLink } from './peer-link.js';
import { createPlatform } from './platform.js';
import { openReceivedStore, prefersFiles, whenOpen } from './received-store.js';
import { endIdentity } from './safety-number.js';
import { NO_SESSION, SessionList, setPeer } from './session.js';
import { createSignaling } from './signaling.js';
import { createTransfers } from './transfers.js';
import { createChatView } from './view-chat.js';
import { createCloseGuard } from './view-close.js';
import { createDevicesView } from './view-devices.js';
import { createDropOverlay } from './view-drop.js';
import { createFileItems } from './view-files.js';
import { createLanView } from './view-lan.js';
import { createLanJoinView } from './view-lan-join.js';
import { createSavingView } from './view-saving.js';
import { createSessionHeader } from './view-session.js';
import { createSetupView } from './view-setup.js';

// The app's window or a plain browser: the host's settings and features come through it only.
const platform = createPlatform(window);
const { settings } = platform;

// A peer link that did not open: both pages give up and say so.
const LINK_FAILED_TEXT = 'Could not reach the other device directly. A firewall or network setting may block '
    + 'direct connections; try another network.';

document.addEventListener('DOMContentLoaded', () => {
    let currentMode = 'online';
    // The peers of the moment (one at most): everything the page holds for each.
    const sessions = new SessionList();
    const current = () => sessions.current;

    const el = pageElements(document);
    const attention = createAttention(window, el.notifyToggle, { onByDefault: platform.notifyByDefault });
    const setup = createSetupView(el, settings.signalingUrl, {
        online: () => switchToOnlineMode(),
        lan: () => switchToLanMode(),
        create: () => onlineMode.createSession(),
        cancelCode: () => onlineMode.cancelCode(),
        join: (code) => onlineMode.joinSession(code),
        showHistory: () => showEndedSession(),
        back: () => setup.showSetup(),
    });
    const updateStatus = setup.updateStatus;
    const lan = createLanView(el, () => lanMode.shared(), {
        toggleShare: () => {
            lanMode.toggleShare().catch(logFailure('Sharing on the LAN'));
        },
        connect: (name, host, url) => {
            lanMode.connect(name, host, url).catch(logFailure(`Connecting to ${name}`));
        },
        cancelRequest: () => lanMode.cancelRequest(),
        accept: () => consent.answer(current().consent, 'accept'),
        decline: () => consent.answer(current().consent, 'decline'),
    }, setup.copyText);
    const devices = createDevicesView(el, window, {
        changed: (known) => onlineMode.presence.setDevices(known),
        connect: (identity) => onlineMode.connectToRemembered(identity),
        accept: () => onlineMode.presence.answer(true),
        decline: () => onlineMode.presence.answer(false),
        cancel: () => onlineMode.cancelAsking(),
        forgotten: (identities) => saving.forget(identities),
    });
    const header = createSessionHeader(el, {
        verify: () => identityCheck.markVerified(),
        acceptChanged: () => identityCheck.acceptChanged(),
        end: () => endSession(),
    });
    const chat = createChatView(el, platform.links, {
        send: (text) => sendText(text),
        chooseFiles: () => transfers.chooseFiles(chat.chooseFiles),
        filesChosen: (chosen) => transfers.filesChosen(chosen),
        chooseFolder: () => transfers.chooseFolder(chat.chooseFolder),
        folderChosen: (chosen) => transfers.folderChosen(chosen),
    });
    const saving = createSavingView(el, window, platform.saving);
    const files = createFileItems(chat, attention, platform.saving, {
        cancel: (id) => transfers.cancel(id),
        save: (id) => transfers.save(id),
        saved: (id, release) => transfers.saved(id, release),
        canRetry: (record) => transfers.canRetry(record),
        retry: (record) => transfers.retry(record),
        autoSave: () => saving.autoSaves(peerIdentity(current()), current().verified),
        peerName: () => peerName(current()),
        changed: () => closeGuard.update(),
    });
    const consent = createConsent({
        sessions, lan, devices, updateStatus, events: { accepted: (peerId) => createPeerConnection(true, peerId, null) },
    });
    const identityCheck = createIdentityCheck({
        sessions,
        header,
        chat,
        devices,
        events: {
            turnAway: (name) => turnAway(name),
            known: (link, record) => onPeerKnown(link, record),
            verified: (session) => saving.showFor(peerIdentity(session), session.verified),
        },
    });
    const closeGuard = createCloseGuard(el, platform.closeGuard, files.closeLoss, {
        live: () => current().live, goodbye: () => sayClosing(),
    });
    const transfers = createTransfers({
        platform,
        sessions,
        files,
        // Some browsers' pages store received files as files where they can; the app's window never.
        receivedStore: whenOpen(openReceivedStore({ files: platform.kind === 'browser' && prefersFiles() })),
        online: () => currentMode === 'online',
        updateStatus,
    });
    const drop = createDropOverlay(el, window, () => canSendNow(), {
        dropped: (droppedFiles, folders) => transfers.dropped(droppedFiles, folders),
        refused: () => updateStatus('Nothing was sent: files can be sent only during a session.'),
    });

    // ---- Views

    // The other device of a session: its certificate's identity, and its name where known.
    function peerIdentity(session) {
        return session.peer ? session.peer.peer.identity : null;
    }

    function peerName(session) {
        return session.name || (session.peer ? session.peer.peer.name : '') || '';
    }

    function showConnectedView() {
        chat.setEnded(false);
        setup.showConnected();
    }

    function showEndedSession() {
        chat.setEnded(true);
        setup.showHistory();
        chat.scrollToEnd();
    }

    // ---- Signaling

    // What the signaling server says, for the session of the moment.
    const signalingEvents = {
        roomCreated: (code) => onlineMode.roomCreated(code),
        errorMessage: (message) => onlineMode.errorMessage(message),
        peerJoined: (connection, data) => {
            if (lanMode.sharing()) {
                consent.ask(connection, data);
                return;
            }
            const answered = currentMode === 'online' ? onlineMode.presence.takeAnswered() : null;
            if (answered) {
                setPeer(sessions.open(), answered.record.name || '', '');
            }
            createPeerConnection(true, data.peerId, null);
            if (answered) {
                current().rememberedAs = answered.record;
                current().expectedIdentity = answered.trusted ? answered.record.identity : null;
            }
        },
        // A shared device makes every offer itself, after its person accepted: an offer sent
        // to it would be a way in without asking.
        offer: (data) => {
            if (!lanMode.sharing()) {
                createPeerConnection(false, data.from, data.offer);
            }
        },
        joinDeclined: (unanswered) => lanMode.joinDeclined(unanswered),
        answer: (answer) => {
            const { link } = current();
            if (link) {
                link.applyAnswer(answer);
            }
        },
        candidate: (candidate) => {
            const { link } = current();
            if (link) {
                link.addCandidate(candidate);
            }
        },
        // The link decides what the news means for it (a live link outlasts the server).
        presence: (data) => onlineMode.presence.onPresence(data),
        presenceRequest: (data) => onlineMode.presence.onRequest(data),
        presenceCancel: (data) => onlineMode.presence.onCancel(data),
        presenceResult: (data) => onlineMode.presence.onResult(data),
        peerLeft: () => {
            const { link } = current();
            if (link) {
                link.peerLeft();
                return;
            }
            updateStatus('Peer has left the session.');
            resetToSetupView('left');
        },
    };
    const signaling = createSignaling({
        online: () => currentMode === 'online', url: settings.signalingUrl, events: signalingEvents,
    });

    // ---- Modes

    // This device's identity, once asked for: a shared link's code waits for it.
    let identityOpened = null;
    const onlineMode = createOnlineMode({
        platform,
        sessions,
        signaling,
        setup,
        lan,
        devices,
        attention,
        updateStatus,
        active: () => currentMode === 'online',
        identityOpened: () => identityOpened,
        location: window.location,
    });
    const lanMode = createLanMode({
        platform,
        sessions,
        signaling,
        setup,
        lan,
        updateStatus,
        active: () => currentMode === 'offline-lan',
        location: window.location,
        events: { reset: () => resetToSetupView() },
    });

    function switchToOnlineMode() {
        lanMode.endRequest();
        currentMode = 'online';
        setPeer(current(), '', '');
        lanMode.leave();
        onlineMode.enter();
    }

    function switchToLanMode() {
        lanMode.endRequest();
        currentMode = 'offline-lan';
        onlineMode.leave();
        lanMode.enter();
    }

    // ---- Peer identity

    // The other end is remembered under a safety number shown: the pairing secret may be
    // agreed with it.
    function onPeerKnown(link, record) {
        const session = current();
        if (link !== session.link || !session.agreement) {
            return;
        }
        const own = endIdentity(link.descriptions().local);
        session.agreement.identified(own, record.identity, record.secret)
            .catch(logFailure('Agreeing on the pairing secret'));
    }

    // ---- Ending

    // Tells the other page that this side ends the session (`closing`: by closing the window),
    // so it can say so.
    function sayGoodbye(closing = false) {
        const { link } = current();
        return link !== null && link.sayGoodbye(closing);
    }

    // The window closes: said once, whichever way closing reaches the page.
    let closingSaid = false;
    function sayClosing() {
        if (closingSaid) {
            return false;
        }
        closingSaid = sayGoodbye(true);
        return closingSaid;
    }

    function endSession() {
        if (!current().live && chat.viewingEnded) {
            setup.showSetup();
            return;
        }
        const graceful = sayGoodbye(false);
        if (signaling.connected) {
            signaling.disconnect();
        }
        resetToSetupView('you', graceful);
    }

    // `cause` (who ended a live session) leaves a notice; `graceful` keeps the old link up
    // a moment for the goodbye just sent. The session is over.
    function resetToSetupView(cause = null, graceful = false) {
        const session = current();
        const { link } = session;
        const wasLive = session.live;
        if (wasLive) {
            chat.addDivider(peerName(session), new Date());
        }
        setup.reset();
        consent.end();
        endLink(graceful);
        setPeer(session, '', '');
        if (wasLive && cause) {
            setup.showEndedNotice(cause, link.interrupted + session.directCutOff);
        }
        sessions.close(session);
        closeGuard.update();
        if (currentMode === 'online') {
            switchToOnlineMode();
        } else {
            switchToLanMode();
        }
    }

    // ---- Peer link

    // Ends the current link: it reports nothing more, and its unfinished transfers end
    // cancelled so that nothing of a later link lands in them.
    function endLink(graceful = false) {
        const session = current();
        const { link } = session;
        if (session !== NO_SESSION) {
            session.link = null;
        }
        transfers.linkEnded();
        if (link) {
            link.close({ graceful });
        }
        identityCheck.clear(session);
        saving.showFor(null, false);
    }

    function createPeerConnection(isInitiator, peerSocketId, offer) {
        lanMode.endRequest();
        endLink();
        const session = sessions.open();
        session.directCutOff = 0;
        const iceServers = currentMode === 'online' ? settings.iceServers.concat(signaling.relays) : [];
        const options = transfers.linkOptions();
        // Where devices are remembered, the link may agree on a pairing secret.
        let agreement = null;
        const protocols = devices.identity ? options.protocols.concat([PRESENCE_PROTOCOL]) : options.protocols;
        const link = new PeerLink({
            initiator: isInitiator,
            offer,
            iceServers,
            certificates: devices.identity ? [devices.identity.certificate] : [],
            signal: (name, body) => signaling.emit(name, { target: peerSocketId, ...body }),
            transfers: options.transfers,
            protocols,
            events: {
                opened: () => onLinkOpened(link),
                ended: onLinkEnded,
                message: onControlMessage,
                ...options.events,
                protocols: (names) => {
                    options.events.protocols(names);
                    if (agreement) {
                        agreement.protocols(names).catch(logFailure('Agreeing on the pairing secret'));
                    }
                },
            },
        });
        session.link = link;
        if (devices.identity) {
            agreement = onlineMode.presence.linkStarted(link);
        }
        session.agreement = agreement;
        transfers.linkStarted(link);
        onlineMode.showPresence();
        onlineMode.stopReconnecting();
        updateStatus('Connecting to the other device...');
        link.start();
    }

    function onLinkOpened(link) {
        showConnectedView();
        closeGuard.update();
        updateStatus('Session active.');
        // Until the other device is looked up among those met before, what is sent waits.
        if (devices.identity) {
            current().sendHold = 'checking';
        }
        identityCheck.show(link);
    }

    function onLinkEnded(cause) {
        if (cause === 'failed') {
            giveUpLink();
            return;
        }
        resetToSetupView(cause);
    }

    // The link did not open in time (or ICE gave up): both pages return to a usable setup,
    // the other one because this one leaves the service's room.
    function giveUpLink() {
        resetToSetupView();
        setup.showNotice(LINK_FAILED_TEXT, false);
    }

    // A joiner let in as a verified device came with another certificate: it is sent away.
    function turnAway(name) {
        const graceful = sayGoodbye(false);
        resetToSetupView(null, graceful);
        setup.showNotice('', false, [isolatedName(name),
            ' came with another safety number than the verified device of that name, so it was not let in.']);
    }

    // ---- Chat

    function sendText(text) {
        const session = current();
        const { link } = session;
        if (/^\s*$/.test(text) || !link || !link.controlOpen()) {
            return;
        }
        if (session.sendHold) {
            chat.clearInput();
            session.heldSends.push(() => sendChat(text));
            return;
        }
        sendChat(text);
    }

    function sendChat(text) {
        const { link } = current();
        if (!link || !link.controlOpen()) {
            return;
        }
        try {
            link.sendControl({ type: 'text_message', content: text });
        } catch (error) {
            // The channel is closing under it: the text stays in the field, and the channel's
            // close ends the link.
            logFailure('Sending a chat message')(error);
            return;
        }
        chat.addText(text, 'sent');
        chat.clearInput(text);
    }

    // The control messages that the link and its engines leave to the views.
    function onControlMessage(message) {
        if (message.type === 'text_message' && typeof message.content === 'string') {
            chat.addText(message.content, 'received');
            attention.message(message.content, peerName(current()));
        }
    }

    function canSendNow() {
        return current().live && !chat.viewingEnded;
    }

    function onFolderRefused(event) {
        const refusal = event ? event.payload : null;
        if (isPlainObject(refusal)) {
            updateStatus(`The folder ${shownName(String(refusal.name))} cannot be sent: ${String(refusal.error)}.`);
        }
    }

    // ---- Start

    function setupEventListeners() {
        setup.listen();
        lan.listen();
        devices.listen();
        header.listen();
        saving.listen();
        // Closing the window ends the session too: the other page is told so.
        window.addEventListener('pagehide', () => sayClosing());
        drop.listen();
        chat.listen();
        if (platform.lan) {
            platform.lan.onPeerFound((event) => {
                lan.onPeerFound(event);
                onlineMode.showPresence();
            });
            platform.lan.onPeerLost((event) => {
                lan.onPeerLost(event);
                onlineMode.showPresence();
            });
        }
        if (platform.saving && !platform.saving.inPage) {
            platform.saving.onFailed(files.onDownloadFailed);
            platform.saving.onSaved(files.onDownloadSaved);
        }
        closeGuard.listen();
        if (platform.files) {
            platform.files.onFolderRefused(onFolderRefused);
        }
        if (platform.lan) {
            platform.lan.onBroadcastDropped(lanMode.broadcastDropped);
        }
    }

    function initializeApp() {
        // What the platform lacks is not offered at all.
        setup.offerLan(platform.lan !== null);
        setupEventListeners();
        devices.loadAutoAccept();
        devices.show();
        identityOpened = openDeviceIdentity().then(devices.setIdentity, logFailure('Loading this device\'s identity'));
        if (settings.lanShare) {
            // A page that a LAN sharer's server gave joins that share only.
            const lanJoin = createLanJoinView(el, document, settings.lanShare.name, updateStatus, {
                ask: (name) => lanMode.askToJoin(name),
                cancel: () => lanMode.cancelJoin(),
            });
            lanJoin.listen();
            lanMode.useJoinView(lanJoin);
            switchToLanMode();
        } else {
            switchToOnlineMode();
        }
        saving.loadFolder();
        transfers.probe().catch(logFailure('Asking for the direct path'));
    }

    if (platform.ready) {
        platform.ready.then(initializeApp);
    } else {
        initializeApp();
    }
});
