// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { parseDeployment } from './deployment';
import deploymentFile from '../../config/deployment.json';

const valid = {
  service_domain: 'tesmora.example',
  site_host: 'www.tesmora.example',
  api_host: 'api.tesmora.example',
  captcha_host: 'captcha.tesmora.example',
  ip_echo_urls: ['https://a.example/', 'https://b.example/ip', 'https://c.example/'],
  dns_test_name: 'check.invalid',
  support_email: 'support@tesmora.example',
  test_port: 0,
};

describe('parseDeployment', () => {
  it('accepts a complete file and keeps only the known keys', () => {
    expect(parseDeployment({ ...valid, comment: 'dropped' })).toEqual(valid);
  });

  it.each([
    ['missing host', { api_host: undefined }, 'api_host'],
    ['host with a scheme', { site_host: 'https://www.tesmora.example' }, 'site_host'],
    ['host with a path', { captcha_host: 'captcha.tesmora.example/x' }, 'captcha_host'],
    ['empty host', { service_domain: '' }, 'service_domain'],
    ['two echo URLs', { ip_echo_urls: ['https://a.example/', 'https://b.example/'] }, 'ip_echo_urls'],
    ['plain-http echo URL', { ip_echo_urls: ['https://a.example/', 'http://b.example/', 'https://c.example/'] }, 'ip_echo_urls[1]'],
    ['echo URL not a URL', { ip_echo_urls: ['https://a.example/', 'https://b.example/', 'c.example'] }, 'ip_echo_urls[2]'],
    ['e-mail without @', { support_email: 'support.tesmora.example' }, 'support_email'],
    ['port as text', { test_port: '8443' }, 'test_port'],
    ['port out of range', { test_port: 65536 }, 'test_port'],
    ['fractional port', { test_port: 1.5 }, 'test_port'],
  ])('rejects a file with %s, naming the key', (_label, change, key) => {
    expect(() => parseDeployment({ ...valid, ...change })).toThrowError(key);
  });

  it('names every broken key at once', () => {
    expect(() => parseDeployment({ ...valid, api_host: 1, test_port: -1 })).toThrowError(
      /api_host.*test_port/,
    );
  });

  it.each([[null], [[]], ['{}']])('rejects %o as not an object', (raw) => {
    expect(() => parseDeployment(raw)).toThrowError('expected a JSON object');
  });
});

describe('__DEPLOYMENT__', () => {
  it('holds the checked contents of config/deployment.json', () => {
    expect(__DEPLOYMENT__).toEqual(parseDeployment(deploymentFile));
  });
});
