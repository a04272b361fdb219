export default [
  {
    files: ['src/renderer.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: {
        window: 'readonly', document: 'readonly', navigator: 'readonly', console: 'readonly',
        setTimeout: 'readonly', clearTimeout: 'readonly', setInterval: 'readonly', clearInterval: 'readonly',
        RTCPeerConnection: 'readonly', RTCSessionDescription: 'readonly', RTCIceCandidate: 'readonly',
        FileReader: 'readonly', Blob: 'readonly', URL: 'readonly', io: 'readonly', Date: 'readonly',
        Map: 'readonly', Promise: 'readonly', JSON: 'readonly', Math: 'readonly', Number: 'readonly',
        ArrayBuffer: 'readonly', Uint8Array: 'readonly', performance: 'readonly',
      },
    },
    rules: {
      eqeqeq: 'error',
      curly: 'error',
      'no-shadow': 'error',
      'no-eval': 'error',
      'no-implied-eval': 'error',
      'no-undef': 'error',
      'no-unused-vars': 'warn',
    },
  },
];
