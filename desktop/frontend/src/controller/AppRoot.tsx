// The page's root: owns the controller for the page's lifetime and picks
// what is drawn.
import { useEffect, useState } from 'preact/hooks';
import { setLanguageChoice } from '../core/language';
import { canChangeRegion } from '../core/regions';
import { Home } from '../ui/Home';
import { useLanguage, useObservable } from '../ui/hooks';
import { InviteScreen } from '../ui/Invite';
import { LanguageSheet } from '../ui/LanguageSheet';
import { PurchaseScreen } from '../ui/PurchaseScreen';
import { RegionSheet } from '../ui/RegionSheet';
import { TrafficScreen } from '../ui/TrafficScreen';
import { UpdateRequired } from '../ui/UpdateRequired';
import { Controller } from './controller';

function Screen({ c, choice }: { c: Controller; choice: ReturnType<typeof useLanguage>['choice'] }) {
  const home = () => c.openScreen('home');
  const sub = c.subscription;
  switch (c.screen) {
    case 'purchase':
      return (
        <PurchaseScreen
          onBack={() => c.leavePurchase()}
          subscription={sub.subscription}
          onPurchase={c.purchase}
          awaitingPayment={sub.awaitingPayment}
          justPaid={sub.justPaid}
          onRefresh={() => void sub.refresh()}
          onCancelAwaiting={sub.cancelAwaiting}
          onActivate={c.activate}
          onSignOut={c.signOut}
          regionSwitchFree={c.regions.switchFree}
          recoveryUrl={c.siteLink('recover')}
          onOpenUrl={(url) => c.openUrl(url)}
        />
      );
    case 'traffic':
      return <TrafficScreen onBack={home} />;
    case 'invite':
      return <InviteScreen onBack={home} onBuy={() => c.openScreen('purchase')} />;
    default:
      return <Home c={c} choice={choice} />;
  }
}

export function AppRoot() {
  const [c] = useState(() => new Controller());
  useEffect(() => {
    c.start();
    return () => c.stop();
  }, [c]);
  useObservable(c);
  const { choice } = useLanguage();
  if (c.updateRequired) return <UpdateRequired c={c} />;
  const r = c.regions;
  return (
    <>
      <Screen c={c} choice={choice} />
      {c.regionSheetShown && (
        <RegionSheet
          regions={r.regions}
          current={r.current}
          mode={r.needsChoice ? 'choose' : 'change'}
          switchPrice={r.switchPrice}
          switchFree={r.switchFree}
          canChange={canChangeRegion(c.subscription.subscription)}
          loading={r.loading}
          loadError={r.error}
          onRefresh={() => void r.refresh()}
          onChoose={c.chooseRegion}
          onChange={c.changeRegion}
          onClose={c.closeRegionSheet}
        />
      )}
      {c.languageSheetOpen && (
        <LanguageSheet choice={choice} onSelect={setLanguageChoice} onClose={() => c.setLanguageSheet(false)} />
      )}
    </>
  );
}
