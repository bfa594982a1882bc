import { useRef } from 'react';
import { SERVER_LOCATION, mapPoint } from '../connection/homeView';
import { useScreenFocus } from './screenFocus';

export interface ConnectionMapProps {
  connected: boolean;
  connecting: boolean;
}

/** The world map with the one server location and its pulse. */
export function ConnectionMap({ connected, connecting }: ConnectionMapProps) {
  const { x, y } = mapPoint(SERVER_LOCATION.latitude, SERVER_LOCATION.longitude);
  const state = connected ? 'ENCRYPTED' : connecting ? 'CONNECTING' : 'READY';
  return (
    <section className={`connection-map${connected ? ' is-connected' : ''}`} aria-label="TesmoraVPN server in Paraguay">
      <div className="map-topline">
        SERVER LOCATION <span className="map-latency">{state}</span>
      </div>
      <img className="world-map" src="/world-map.svg" alt="World map" />
      <svg className="route-overlay" viewBox="0 0 1200 600" preserveAspectRatio="xMidYMid meet" aria-hidden="true">
        <g className="map-destination" transform={`translate(${x.toFixed(1)} ${y.toFixed(1)})`}>
          <circle className="map-pulse" r="24" />
          <circle r="10" />
        </g>
      </svg>
      <div className="route-label is-below" style={{ left: `${(x / 1200) * 100}%`, top: `${(y / 600) * 100}%` }}>
        <span>SERVER</span>
        <strong>{SERVER_LOCATION.label}</strong>
      </div>
    </section>
  );
}

export interface NetworkMapViewProps extends ConnectionMapProps {
  onBack: () => void;
}

/** The network map screen: the map and a summary of the route. */
export function NetworkMapView({ connected, connecting, onBack }: NetworkMapViewProps) {
  const backRef = useRef<HTMLButtonElement>(null);
  useScreenFocus(backRef, onBack);
  const [route, badge, badgeClass] = connected
    ? ['Encrypted route active', 'SECURED', 'on']
    : connecting
      ? ['Establishing route…', 'CONNECTING', 'connecting']
      : ['No secure route', 'OFFLINE', undefined];
  return (
    <section className="network-map-view" aria-label="Network map">
      <div className="map-view-head">
        <div>
          <div className="screen-eyebrow">NETWORK MAP</div>
          <h1 className="screen-title">Server location</h1>
        </div>
        <button ref={backRef} type="button" className="btn-outline" onClick={onBack}>
          Back
        </button>
      </div>
      <ConnectionMap connected={connected} connecting={connecting} />
      <div className="map-summary">
        <div>
          <div className="map-summary-label">CONNECTION</div>
          <div className="map-summary-value">{route}</div>
        </div>
        <span className={badgeClass}>{badge}</span>
      </div>
    </section>
  );
}
