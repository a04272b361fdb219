// Small DOM helpers the views share, and the one map of the page's elements.

import { shownName } from './format.js';

function makeIcon(classes) {
    const icon = document.createElement('i');
    icon.className = classes;
    // Beside a text or in a named control: nothing of its own to say.
    icon.setAttribute('aria-hidden', 'true');
    return icon;
}

function isolatedName(name) {
    const element = document.createElement('bdi');
    element.textContent = shownName(name);
    return element;
}

// A failure the page can do nothing about still reaches the console, saying what failed.
function logFailure(what) {
    return (error) => console.warn(`${what} failed:`, error);
}

// Icon, then the text (which carries its own leading blank).
function setIconLabel(element, iconClasses, text) {
    element.replaceChildren(makeIcon(iconClasses), document.createTextNode(text));
}

function makeActionButton(className, iconClasses, text, onClick) {
    const button = document.createElement('button');
    button.className = className;
    setIconLabel(button, iconClasses, text);
    button.onclick = onClick;
    return button;
}

function showElement(element) {
    element.classList.add('active');
    element.classList.remove('hidden');
}

function hideElement(element) {
    element.classList.remove('active');
    element.classList.add('hidden');
}

// Every element a view owns, by the name the views use, from the page's ids.
const ELEMENT_IDS = {
    setupView: 'setup-view',
    connectedView: 'connected-view',
    statusMessage: 'status-message',
    selectOnlineBtn: 'select-online-btn',
    selectLanBtn: 'select-lan-btn',
    onlineModeView: 'online-mode-view',
    lanModeView: 'lan-mode-view',
    modeSelector: 'mode-selector',
    lanJoinView: 'lan-join-view',
    lanJoinTitle: 'lan-join-title',
    lanJoinName: 'lan-join-name',
    lanJoinAskBtn: 'lan-join-ask-btn',
    lanJoinCancelBtn: 'lan-join-cancel-btn',
    presenceRequest: 'presence-request',
    presenceRequestText: 'presence-request-text',
    presenceAccept: 'presence-accept',
    presenceDecline: 'presence-decline',
    presenceWaiting: 'presence-waiting',
    presenceWaitingText: 'presence-waiting-text',
    presenceCancel: 'presence-cancel',
    createSessionBtn: 'create-session-btn',
    sessionCodeDisplay: 'session-code-display',
    sessionCodeText: 'session-code-text',
    copyCodeBtn: 'copy-code-btn',
    shareLinkBox: 'share-link',
    shareLinkQr: 'share-link-qr',
    shareLinkText: 'share-link-text',
    copyLinkBtn: 'copy-link-btn',
    cancelCodeBtn: 'cancel-code-btn',
    offlineHint: 'offline-hint',
    useLanBtn: 'use-lan-btn',
    joinCodeInput: 'join-code-input',
    joinCodeError: 'join-code-error',
    joinSessionBtn: 'join-session-btn',
    toggleLanShareBtn: 'toggle-lan-share-btn',
    lanSharingStatus: 'lan-sharing-status',
    lanUserList: 'lan-user-list',
    lanPageLinks: 'lan-page-links',
    lanPageLinkList: 'lan-page-link-list',
    chatHistory: 'chat-history',
    fileInput: 'file-input',
    selectFileBtn: 'select-file-btn',
    folderInput: 'folder-input',
    selectFolderBtn: 'select-folder-btn',
    chatInput: 'chat-input',
    sendMessageBtn: 'send-message-btn',
    endSessionBtn: 'end-session-btn',
    peerNameLine: 'peer-name',
    safetyNumberLine: 'safety-number',
    safetyNumberCode: 'safety-number-code',
    safetyNumberHint: 'safety-number-hint',
    lanConsent: 'lan-consent',
    lanConsentText: 'lan-consent-text',
    lanConsentAccept: 'lan-consent-accept',
    lanConsentDecline: 'lan-consent-decline',
    autoAcceptBox: 'auto-accept-verified',
    autoSaveSetting: 'auto-save-setting',
    autoSaveBox: 'auto-save-verified',
    saveFolder: 'save-folder',
    saveFolderPath: 'save-folder-path',
    saveFolderBtn: 'save-folder-btn',
    rememberedDevices: 'remembered-devices',
    rememberedOnline: 'remembered-online',
    rememberedList: 'remembered-list',
    forgetDevicesBtn: 'forget-devices-btn',
    verifiedBadge: 'verified-badge',
    verifyDeviceBtn: 'verify-device-btn',
    identityWarning: 'identity-warning',
    identityWarningText: 'identity-warning-text',
    identityAcceptBtn: 'identity-accept-btn',
    identityEndBtn: 'identity-end-btn',
    chatContainer: 'chat-container',
    chatTitle: 'chat-title',
    endedNotice: 'session-ended-notice',
    endedText: 'session-ended-text',
    showEndedSessionBtn: 'show-ended-session-btn',
    dismissNoticeBtn: 'dismiss-notice-btn',
    endedBar: 'session-ended-bar',
    endedLine: 'session-ended-line',
    backToSetupBtn: 'back-to-setup-btn',
    closeDialog: 'close-dialog',
    closeDialogText: 'close-dialog-text',
    closeStayBtn: 'close-stay-btn',
    closeAnywayBtn: 'close-anyway-btn',
    dropOverlay: 'drop-overlay',
    dropOverlayText: 'drop-overlay-text',
};

function pageElements(doc) {
    const elements = {};
    for (const [name, id] of Object.entries(ELEMENT_IDS)) {
        elements[name] = doc.getElementById(id);
    }
    elements.appContainer = doc.querySelector('.app-container');
    elements.chatInputArea = elements.chatContainer.querySelector('.chat-input-area');
    elements.notifyToggle = doc.querySelector('.notify-setting input');
    return elements;
}

export {
    makeIcon, isolatedName, logFailure, setIconLabel, makeActionButton, showElement, hideElement, pageElements,
};
